import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The open get-and-play flow: what will be fetched and how, the wait for Windows Steam,
// progress, or why it stopped.
Card {
    id: card
    objectName: "flowCard"
    readonly property var flow: views.flow
    readonly property string stage: flow ? flow.stage : ""
    title: flow ? views.tf("Get %@", "%@ を入手", [flow.name]) : ""

    // confirm
    Text {
        objectName: "sizeLine"
        visible: card.stage === "confirm"
        width: parent.width
        wrapMode: Text.Wrap
        text: card.flow ? views.tf("About %@ to download; %@ free on that disk.", "ダウンロードは約 %@。そのディスクの空きは %@ です。",
                                   [card.flow.size, card.flow.free]) : ""
        font.pixelSize: theme.body
        font.weight: Font.Medium
        color: theme.primary
    }
    Label2 {
        objectName: "steamcmdNote"
        visible: card.stage === "confirm" && card.flow.steamcmdNames !== ""
        icon: "arrow.down.circle"
        text: card.flow ? views.tf("Valve's steamcmd downloads %@ with your Steam account. It asks for your password and Steam Guard code itself, in its console; Kestrova keeps neither.",
                                   "Valve の steamcmd が、あなたの Steam アカウントで %@ をダウンロードします。パスワードと Steam Guard コードは steamcmd 自身がコンソールで聞きます。Kestrova はどちらも保存しません。",
                                   [card.flow.steamcmdNames]) : ""
    }
    TextField {
        objectName: "flowAccount"
        // Shown whenever steamcmd is needed, so a name can be put right at any time.
        visible: card.stage === "confirm" && card.flow.needsSteamcmd
        width: Math.min(300, parent.width)
        placeholderText: views.t("Steam account name (not the e-mail)", "Steam のアカウント名（メールアドレスではなく）")
        text: views.account
        onTextEdited: views.account = text
    }
    Label2 {
        visible: card.stage === "confirm" && card.flow.windowsSteam
        icon: "arrow.down.circle"
        text: views.t("When you press Download and play, your Windows Steam starts the download. If Steam opens a window of its own (where to install, an agreement), answer it there yourself. Only games your account owns are installed.",
                      "「ダウンロードして起動」を押すと、Windows 版 Steam がダウンロードを始めます。Steam が自分の窓（インストール先の確認や利用規約など）を出したときは、そこでご自身で答えてください。アカウントが持っているゲームだけが入ります。")
    }
    Text {
        visible: card.stage === "confirm"
        width: parent.width
        wrapMode: Text.Wrap
        text: views.t("Then the first-time setup (the Windows runtime files) and the start.", "そのあと初回の準備（Windows のランタイムファイル）をして起動します。")
        font.pixelSize: theme.callout
        color: theme.secondary
    }
    RowLayout {
        visible: card.stage === "confirm"
        width: parent.width
        Item { Layout.fillWidth: true }
        Button {
            text: views.t("Cancel", "キャンセル")
            onClicked: views.cancelFlow()
        }
        Button {
            objectName: "confirmFlow"
            highlighted: true
            enabled: views.flowConfirmEnabled
            text: views.t("Download and play", "ダウンロードして起動")
            onClicked: views.confirmFlow()
        }
    }

    // openWindowsSteam
    Label2 {
        visible: card.stage === "openWindowsSteam"
        icon: "person.badge.key"
        text: views.t("Open Windows Steam (the card above) and sign in in its window yourself; then Continue.",
                      "Windows 版 Steam を開き（上のカード）、そのウィンドウでご自身でサインインしてから「続ける」を押してください。")
    }
    RowLayout {
        visible: card.stage === "openWindowsSteam"
        width: parent.width
        Item { Layout.fillWidth: true }
        Button {
            text: views.t("Cancel", "キャンセル")
            onClicked: views.cancelFlow()
        }
        Button {
            objectName: "continueFlow"
            highlighted: true
            enabled: views.windowsSteamRunning
            text: views.t("Continue", "続ける")
            onClicked: views.askWindowsSteam()
        }
    }

    // windowsSteamInstalling
    RowLayout {
        visible: card.stage === "windowsSteamInstalling"
        width: parent.width
        spacing: 12
        readonly property bool known: card.flow && card.flow.fraction !== undefined && card.flow.fraction !== null
        BusyIndicator {
            visible: !parent.known
            running: visible
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        ProgressBar {
            visible: parent.known
            Layout.preferredWidth: 200
            from: 0
            to: 1
            value: parent.known ? card.flow.fraction : 0
        }
        Text {
            visible: parent.known
            text: parent.known ? views.percent(card.flow.fraction) : ""
            font.pixelSize: theme.body
            color: theme.primary
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: views.t("Windows Steam is installing it. If it opens a window of its own, answer it there yourself.",
                          "Windows 版 Steam がインストール中です。Steam が自分の窓を出したときは、そこでご自身で答えてください。")
            font.pixelSize: theme.body
            color: theme.primary
        }
        Button {
            text: views.t("Cancel", "キャンセル")
            onClicked: views.cancelFlow()
        }
    }

    // working
    RowLayout {
        visible: card.stage === "working"
        width: parent.width
        BusyIndicator {
            running: parent.visible
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        Text {
            Layout.fillWidth: true
            text: views.t("Downloading and setting up…", "ダウンロードと準備をしています…")
            font.pixelSize: theme.body
            color: theme.primary
        }
    }

    // stopped
    Label2 {
        objectName: "stoppedReason"
        visible: card.stage === "stopped"
        icon: "exclamationmark.triangle.fill"
        tint: theme.orange
        text: card.flow ? card.flow.reason : ""
    }
    RowLayout {
        visible: card.stage === "stopped"
        width: parent.width
        Item { Layout.fillWidth: true }
        Button {
            text: views.t("Close", "閉じる")
            onClicked: views.cancelFlow()
        }
    }
}
