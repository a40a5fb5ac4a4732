import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The current game session: its steps, frame rates, notes, the game's log, and Stop or Close
// with the two report buttons once it has ended.
Card {
    id: card
    objectName: "sessionCard"
    property var play
    property bool showLog: false
    readonly property bool running: play.running
    readonly property bool launcher: play.usesLauncher
    readonly property bool hasFPS: play.fps != null
    readonly property bool hasHeadsetFPS: play.headsetFPS != null
    readonly property bool hasHint: play.headsetHint != null
    title: running ? views.tf("Playing %@", "%@ をプレイ中", [play.title])
                   : views.tf("%@ has ended", "%@ は終了しました", [play.title])

    RowLayout {
        width: parent.width
        spacing: 18
        Row {
            visible: card.play.flat
            spacing: 6
            Symbol { name: "desktopcomputer"; color: theme.secondary; size: theme.callout }
            Text { text: views.t("On this Mac", "Mac の画面で"); font.pixelSize: theme.callout; color: theme.secondary }
        }
        Repeater {
            model: views.sessionSteps(card.play.flat, card.launcher, card.play.phase, card.play.headsetConnected, card.play.gameStarted)
            delegate: Step {
                required property var modelData
                objectName: "step"
                done: modelData.done
                active: modelData.active
                text: modelData.text
            }
        }
        Item { Layout.fillWidth: true }
        Item {
            objectName: "headsetFigures"
            visible: card.running && card.hasFPS && card.hasHeadsetFPS
            implicitWidth: headsetFigures.implicitWidth
            implicitHeight: headsetFigures.implicitHeight
            Column {
                id: headsetFigures
                anchors.right: parent.right
                Text {
                    anchors.right: parent.right
                    text: card.hasHeadsetFPS ? views.whole(card.play.headsetFPS) : ""
                    font.pixelSize: 30
                    font.bold: true
                    color: card.hasHint ? theme.orange : theme.primary
                }
                Text {
                    anchors.right: parent.right
                    text: card.play.headsetLatency == null
                          ? views.t("fps in the headset", "fps（ヘッドセット）")
                          : views.tf("fps in the headset, %@ ms", "fps（ヘッドセット、%@ ms）", [views.whole(card.play.headsetLatency)])
                    font.pixelSize: theme.caption
                    color: theme.secondary
                }
            }
            // A positioner places every child, so the tooltip lies over the column, not in it.
            ToolTipArea {
                text: views.t("Frames a second the headset shows, and the time from your movement to the picture, as the headset's QUOR app reports them.",
                              "ヘッドセットに表示されている毎秒のフレーム数と、動いてから映像が出るまでの時間（ヘッドセットの QUOR アプリの報告）。")
            }
        }
        Column {
            objectName: "macFigures"
            visible: card.running && card.hasFPS
            Text {
                anchors.right: parent.right
                text: card.hasFPS ? views.whole(card.play.fps) : ""
                font.pixelSize: 30
                font.bold: true
                color: theme.primary
            }
            Text {
                objectName: "macCaption"
                anchors.right: parent.right
                text: card.hasHeadsetFPS ? views.t("fps on the Mac", "fps（Mac）") : "fps"
                font.pixelSize: theme.caption
                color: theme.secondary
            }
        }
    }
    Text {
        objectName: "shaderNote"
        visible: views.shaderNote(card.play.flat, card.launcher, card.play.phase, card.play.gameStarted)
        width: parent.width
        wrapMode: Text.Wrap
        text: views.t("The first start compiles the game's shaders: it can take a few minutes. Later starts are quick.",
                      "初回はゲームのシェーダをコンパイルするため、数分かかることがあります。2 回目からは速くなります。")
        font.pixelSize: theme.callout
        color: theme.secondary
    }
    Text {
        visible: card.running && card.play.viaWindowsSteam
        width: parent.width
        wrapMode: Text.Wrap
        text: views.t("Stop ends the game (and SteamVR); Windows Steam stays open.", "停止するとゲーム（と SteamVR）が終わります。Windows 版 Steam は開いたままです。")
        font.pixelSize: theme.callout
        color: theme.secondary
    }
    Label2 {
        visible: card.play.notice != null
        icon: card.launcher ? "macwindow" : "visionpro"
        tint: theme.blue
        text: visible ? card.play.notice : ""
    }
    Label2 {
        objectName: "keyboardHint"
        visible: card.play.flat && card.launcher && card.play.gameStarted && card.running
        icon: "keyboard"
        tint: theme.secondary
        text: views.t("Keyboard and mouse work as in Windows; for a DualSense, choose its preset in the game's Options > Controls. Esc opens the game's menu.",
                      "キーボードとマウスは Windows と同じく使えます。DualSense はゲームの オプション > 操作 でそのプリセットを選んでください。Esc でゲームのメニュー。")
    }
    Label2 {
        objectName: "headsetHint"
        visible: card.hasHint && card.running
        icon: "wifi.exclamationmark"
        tint: theme.orange
        text: card.hasHint ? card.play.headsetHint : ""
    }
    Label2 {
        objectName: "problem"
        visible: card.play.problem != null
        icon: "exclamationmark.triangle.fill"
        tint: theme.orange
        text: visible ? card.play.problem : ""
    }
    Column {
        width: parent.width
        spacing: 4
        Button {
            objectName: "logToggle"
            flat: true
            text: (card.showLog ? "▾ " : "▸ ") + views.t("The game's log", "ゲームのログ")
            onClicked: card.showLog = !card.showLog
        }
        Rectangle {
            visible: card.showLog
            width: parent.width
            implicitHeight: logColumn.implicitHeight + 16
            radius: 6
            color: theme.textBackground
            Column {
                id: logColumn
                x: 8
                y: 8
                width: parent.width - 16
                spacing: 1
                Repeater {
                    model: card.play.gameLines
                    delegate: TextEdit {
                        required property string modelData
                        width: logColumn.width
                        readOnly: true
                        selectByMouse: true
                        text: modelData
                        font.family: "monospace"
                        font.pixelSize: 10
                        wrapMode: TextEdit.NoWrap
                        clip: true
                    }
                }
            }
        }
    }
    Label2 {
        objectName: "missingFunctions"
        visible: !card.running && card.play.missingFunctions.length > 0
        icon: "puzzlepiece.extension"
        tint: theme.secondary
        text: views.tf("The game called %@ Windows functions QZRuntime does not have yet.",
                       "ゲームが、QZRuntime にまだない Windows の関数を %@ 個呼びました。",
                       [String(card.play.missingFunctions.length)])
    }
    RowLayout {
        width: parent.width
        Button {
            objectName: "reportRan"
            visible: !card.running && views.hasSamples(card.play)
            text: "✓ " + views.t("Report: it ran", "報告：動いた")
            onClicked: views.openRunsReport()
            ToolTip.visible: hovered
            ToolTip.text: views.t("Opens a GitHub form filled in with the game, this Mac and the frame rate; nothing personal. You press Submit.",
                                  "ゲーム、この Mac、fps を記入した GitHub のフォームを開きます。個人情報は含みません。送信はご自身で。")
        }
        Button {
            objectName: "sendMissing"
            visible: !card.running && card.play.missingFunctions.length > 0
            text: "➤ " + views.t("Send the missing functions", "足りない関数を送る")
            onClicked: views.openMissingFunctionsReport()
            ToolTip.visible: hovered
            ToolTip.text: views.t("Opens a GitHub form with the names of the functions only. You press Submit.",
                                  "関数の名前だけを記入した GitHub のフォームを開きます。送信はご自身で。")
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "stop"
            visible: card.running
            enabled: views.phaseName(card.play.phase) !== "stopping"
            text: "■ " + views.t("Stop", "停止")
            palette.buttonText: theme.red
            onClicked: card.play.stop()
        }
        Button {
            objectName: "close"
            visible: !card.running
            text: views.t("Close", "閉じる")
            onClicked: app.clearPlay()
        }
    }
}
