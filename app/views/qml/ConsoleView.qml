import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// steamcmd at work: its output, its progress, the answer to its prompts, Stop and Close.
Item {
    id: sheet
    objectName: "consoleView"
    signal closeRequested()
    readonly property var steamcmd: app.console
    property string input: ""
    readonly property var ask: steamcmd.asking
    readonly property bool asking: ask != null
    implicitWidth: 760
    implicitHeight: 520

    function send() {
        if (input === "") return
        steamcmd.send(input)
        input = ""
    }

    ColumnLayout {
        x: 20
        y: 20
        width: parent.width - 40
        height: parent.height - 40
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: "steamcmd"
                font.pixelSize: theme.title2
                font.weight: Font.DemiBold
                color: theme.primary
            }
            Text {
                text: views.t("Valve's Steam downloader", "Valve の Steam ダウンローダー")
                font.pixelSize: theme.body
                color: theme.secondary
            }
            Item { Layout.fillWidth: true }
            ProgressBar {
                id: progress
                objectName: "consoleProgress"
                readonly property bool known: sheet.steamcmd.progress != null
                visible: known && sheet.steamcmd.running
                Layout.preferredWidth: 160
                from: 0
                to: 1
                value: known ? sheet.steamcmd.progress : 0
            }
            Text {
                objectName: "consolePercent"
                visible: progress.visible
                text: progress.known ? views.percent(sheet.steamcmd.progress) : ""
                font.pixelSize: theme.body
                font.family: "monospace"
                color: theme.secondary
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: theme.textBackground
            ListView {
                id: output
                objectName: "consoleOutput"
                anchors.fill: parent
                anchors.margins: 10
                clip: true
                spacing: 1
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
                // The finished lines, then the unfinished one (always there, empty or not).
                model: sheet.steamcmd.lines.concat([sheet.steamcmd.partial])
                delegate: TextEdit {
                    required property string modelData
                    width: output.width
                    readOnly: true
                    selectByMouse: true
                    text: modelData === "" ? " " : modelData
                    font.family: "monospace"
                    font.pixelSize: 11
                }
                // Follows the newest output from its next change on, not when first shown.
                Connections {
                    target: sheet.steamcmd
                    function onLinesChanged() { output.positionViewAtEnd() }
                    function onPartialChanged() { output.positionViewAtEnd() }
                }
            }
        }

        Rectangle {
            objectName: "phoneNote"
            visible: sheet.steamcmd.phoneConfirmation
            Layout.fillWidth: true
            implicitHeight: phone.implicitHeight + 20
            radius: 8
            color: Qt.rgba(0.04, 0.48, 1, 0.10)
            Label2 {
                id: phone
                x: 10
                width: parent.width - 20
                anchors.verticalCenter: parent.verticalCenter
                icon: "iphone"
                text: views.t("Approve the sign-in in the Steam Mobile app on your phone.", "スマートフォンの Steam モバイルアプリでサインインを承認してください。")
            }
        }

        Rectangle {
            objectName: "promptBox"
            visible: sheet.asking
            Layout.fillWidth: true
            implicitHeight: prompt.implicitHeight + 24
            radius: 10
            color: Qt.rgba(0.04, 0.48, 1, 0.08)
            onVisibleChanged: if (visible) answer.forceActiveFocus()
            Column {
                id: prompt
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 6
                Text {
                    text: sheet.asking ? sheet.ask.label : ""
                    font.pixelSize: theme.body
                    font.weight: Font.Medium
                    color: theme.primary
                }
                RowLayout {
                    width: parent.width
                    TextField {
                        id: answer
                        objectName: "answer"
                        Layout.fillWidth: true
                        readonly property bool secret: sheet.asking && sheet.ask.secret
                        echoMode: secret ? TextInput.Password : TextInput.Normal
                        placeholderText: secret ? sheet.ask.label : "ABC12"
                        text: sheet.input
                        onTextEdited: sheet.input = text
                        onAccepted: sheet.send()
                    }
                    Button {
                        objectName: "send"
                        highlighted: true
                        enabled: sheet.input !== ""
                        text: views.t("Send", "送信")
                        onClicked: sheet.send()
                    }
                }
                Text {
                    visible: answer.secret
                    text: views.t("Goes to steamcmd only; Kestrova does not keep it.", "steamcmd にだけ渡り、Kestrova は保存しません。")
                    font.pixelSize: theme.caption
                    color: theme.secondary
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Text {
                visible: sheet.steamcmd.running
                text: views.t("You can close this window; the download goes on.", "このウィンドウを閉じてもダウンロードは続きます。")
                font.pixelSize: theme.caption
                color: theme.secondary
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "stopDownload"
                visible: sheet.steamcmd.running
                text: views.t("Stop the download", "ダウンロードを中止")
                onClicked: sheet.steamcmd.cancel()
            }
            Button {
                objectName: "consoleClose"
                text: views.t("Close", "閉じる")
                onClicked: sheet.closeRequested()
            }
        }
    }
}
