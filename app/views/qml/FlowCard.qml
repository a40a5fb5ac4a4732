import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The open get-and-play flow: what will be fetched and how, the wait for Windows Steam,
// progress, or why it stopped.
Card {
    id: card
    objectName: "flowCard"
    readonly property var flow: app.flow
    readonly property string stage: flow != null ? flow.stage : ""
    readonly property bool steamcmd: flow != null && flow.steamcmd.length > 0
    title: flow != null ? views.tf("Get %@", "%@ を入手", [flow.title.name]) : ""

    // confirm
    Text {
        objectName: "sizeLine"
        visible: card.stage === "confirm"
        width: parent.width
        wrapMode: Text.Wrap
        text: card.flow != null ? views.tf("About %@ to download; %@ free on that disk.", "ダウンロードは約 %@。そのディスクの空きは %@ です。",
                                           [views.gigabytes(card.flow.bytes), card.flow.free != null ? views.gigabytes(card.flow.free) : "?"]) : ""
        font.pixelSize: theme.body
        font.weight: Font.Medium
        color: theme.primary
    }
    Label2 {
        objectName: "steamcmdNote"
        visible: card.stage === "confirm" && card.steamcmd
        icon: "arrow.down.circle"
        text: card.flow != null ? views.tf("Valve's steamcmd downloads %@ with your Steam account. It asks for your password and Steam Guard code itself, in its console; Kestrova keeps neither.",
                                   "Valve の steamcmd が、あなたの Steam アカウントで %@ をダウンロードします。パスワードと Steam Guard コードは steamcmd 自身がコンソールで聞きます。Kestrova はどちらも保存しません。",
                                   [views.titleNames(card.flow.steamcmd)]) : ""
    }
    TextField {
        objectName: "flowAccount"
        // Shown whenever steamcmd is needed, so a name can be put right at any time.
        visible: card.stage === "confirm" && card.steamcmd
        width: Math.min(300, parent.width)
        placeholderText: views.t("Steam account name (not the e-mail)", "Steam のアカウント名（メールアドレスではなく）")
        text: app.account
        onTextEdited: app.account = text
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
            onClicked: app.cancelFlow()
        }
        Button {
            objectName: "confirmFlow"
            highlighted: true
            enabled: card.flow != null && views.confirmEnabled(card.flow.steamcmd, app.account)
            text: views.t("Download and play", "ダウンロードして起動")
            onClicked: app.confirmFlow()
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
            onClicked: app.cancelFlow()
        }
        Button {
            objectName: "continueFlow"
            highlighted: true
            enabled: app.windowsSteamRunning
            text: views.t("Continue", "続ける")
            onClicked: app.askWindowsSteam()
        }
    }

    // windowsSteamInstalling
    RowLayout {
        visible: card.stage === "windowsSteamInstalling"
        width: parent.width
        spacing: 12
        readonly property bool known: card.flow != null && card.flow.fraction != null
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
            onClicked: app.cancelFlow()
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
        text: card.flow != null ? card.flow.reason : ""
    }
    RowLayout {
        visible: card.stage === "stopped"
        width: parent.width
        Item { Layout.fillWidth: true }
        Button {
            text: views.t("Close", "閉じる")
            onClicked: app.cancelFlow()
        }
    }
}
