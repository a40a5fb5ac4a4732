import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Help: the logs, a report about this Mac, the problem report, Stop everything, four facts
// and the About card with the interface language.
PageView {
    id: helpPage
    objectName: "helpView"
    title: views.t("Help", "ヘルプ")
    property bool copied: false
    property string language: views.storedLanguage()

    Card {
        title: views.t("When something does not work", "うまく動かない時")
        Row {
            spacing: 8
            Button {
                text: views.t("Open the logs folder", "ログのフォルダを開く")
                onClicked: views.openLogs()
            }
            Button {
                objectName: "copyReport"
                text: views.t("Copy information about this Mac", "この Mac の情報をコピー")
                onClicked: { views.copySystemReport(); helpPage.copied = true }
            }
            Text {
                objectName: "copied"
                visible: helpPage.copied
                anchors.verticalCenter: parent.verticalCenter
                text: views.t("Copied", "コピーしました")
                font.pixelSize: theme.body
                color: theme.secondary
            }
        }
        RowLayout {
            width: parent.width
            spacing: 8
            Button {
                text: views.t("Report a problem…", "問題を報告…")
                onClicked: reportAlert.open()
            }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: views.t("Opens a form on GitHub (an account is needed). Attach the logs if you can.",
                              "GitHub のフォームを開きます（アカウントが必要）。できればログを添付してください。")
                font.pixelSize: theme.callout
                color: theme.secondary
            }
        }
        RowLayout {
            width: parent.width
            spacing: 8
            Button {
                text: views.t("Stop everything", "すべて停止")
                palette.buttonText: theme.red
                onClicked: views.stopEverything()
            }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: views.t("Stops SteamVR, the game and the streaming if anything is left running.",
                              "SteamVR・ゲーム・配信が残っていたら止めます。")
                font.pixelSize: theme.callout
                color: theme.secondary
            }
        }
    }

    Card {
        title: views.t("Good to know", "知っておくと良いこと")
        Numbered { n: 1; text: views.t("Steam for Mac must stay open and signed in while you play: the game uses your Steam session.", "プレイ中は Steam for Mac を開いてサインインしたままにします。ゲームがあなたの Steam を使います。") }
        Numbered { n: 2; text: views.t("The first start of a game compiles its shaders, which can take several minutes. Later starts are quick.", "ゲームの初回起動はシェーダのコンパイルで数分かかることがあります。2 回目からは速くなります。") }
        Numbered { n: 3; text: views.t("Games with anti-cheat are not supported, and no copy protection is worked around. SteamVR and the games come from your own Steam account.", "アンチチートのあるゲームは対象外で、コピープロテクトの回避も一切しません。SteamVR とゲームはあなた自身の Steam アカウントから入れます。") }
        Numbered { n: 4; text: views.t("If turning your head warps the picture, the game runs below the headset's rate: choose Recommended.", "頭を動かすと映像が歪む時は、ゲームがヘッドセットの速さに追いついていません。「おすすめ」を選んでください。") }
    }

    Card {
        title: views.t("About", "このアプリについて")
        Text {
            text: "Kestrova " + views.version
            font.pixelSize: theme.body
            font.weight: Font.DemiBold
            color: theme.primary
        }
        TextEdit {
            readOnly: true
            selectByMouse: true
            text: views.buildLine
            font.pixelSize: theme.callout
            color: theme.secondary
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: views.t("Kestrova is an independent project. It is not affiliated with or endorsed by Valve, Apple or Meta, and it contains no files of Valve or Microsoft: SteamVR, the games and their runtime files come from your own installs.",
                          "Kestrova は独立したプロジェクトで、Valve・Apple・Meta とは関係がなく、承認も受けていません。Valve や Microsoft のファイルは含みません。SteamVR・ゲーム・そのランタイムファイルは、あなた自身のインストールから取ります。")
            font.pixelSize: theme.callout
            color: theme.secondary
        }
        Row {
            spacing: 12
            Link {
                anchors.verticalCenter: parent.verticalCenter
                text: "GitHub"
                url: views.repoURL()
            }
            Button {
                text: views.t("Licenses", "ライセンス")
                onClicked: views.openLicenses()
            }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
        RowLayout {
            spacing: 10
            Text {
                text: views.t("Language", "言語")
                font.pixelSize: theme.body
                color: theme.primary
            }
            ComboBox {
                id: picker
                objectName: "languagePicker"
                readonly property var entries: [{ code: "", name: views.t("Automatic", "自動") }].concat(views.languages)
                model: entries
                textRole: "name"
                implicitContentWidthPolicy: ComboBox.WidestText
                currentIndex: entries.findIndex(e => e.code === helpPage.language)
                onActivated: (index) => {
                    helpPage.language = entries[index].code
                    views.chooseLanguage(helpPage.language)
                }
            }
            Text {
                objectName: "restartNote"
                visible: helpPage.language !== views.languageAtStart
                text: views.t("Takes effect when Kestrova starts again.", "Kestrova を開き直すと切り替わります。")
                font.pixelSize: theme.callout
                color: theme.secondary
            }
            Button {
                objectName: "restart"
                visible: helpPage.language !== views.languageAtStart
                enabled: !(app.play != null && app.play.running) && app.job == null
                text: views.t("Restart", "開き直す")
                onClicked: views.relaunch()
            }
        }
    }

    ReportAlert { id: reportAlert }
}
