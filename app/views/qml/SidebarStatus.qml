import QtQuick
import QtQuick.Layouts

// The sidebar's foot: the running game with its headset state, and whether Steam runs.
Item {
    id: status
    objectName: "sidebarStatus"
    readonly property var play: app.play
    readonly property bool gameShown: play != null && play.running
    implicitHeight: column.implicitHeight + 28

    Column {
        id: column
        x: 14
        y: 14
        width: parent.width - 28
        spacing: 6
        Row {
            visible: status.gameShown
            spacing: 6
            width: parent.width
            Symbol { name: "gamecontroller.fill"; size: theme.callout; color: theme.primary }
            Text {
                objectName: "gameTitle"
                width: parent.width - 20
                text: status.gameShown ? status.play.title : ""
                elide: Text.ElideRight
                font.pixelSize: theme.callout
                font.weight: Font.DemiBold
                color: theme.primary
            }
        }
        Text {
            objectName: "headsetState"
            visible: status.gameShown
            text: status.gameShown && status.play.headsetConnected
                  ? views.t("Headset connected", "ヘッドセット接続中")
                  : views.t("Waiting for the headset", "ヘッドセットを待っています")
            font.pixelSize: theme.caption
            color: theme.secondary
        }
        Row {
            spacing: 6
            Rectangle {
                objectName: "steamDot"
                width: 7
                height: 7
                radius: 3.5
                anchors.verticalCenter: parent.verticalCenter
                color: app.steamRunning ? theme.green : theme.orange
            }
            Text {
                objectName: "steamState"
                text: app.steamRunning ? views.t("Steam is running", "Steam 起動中")
                                         : views.t("Steam is not running", "Steam は起動していません")
                font.pixelSize: theme.caption
                color: theme.secondary
            }
        }
    }
}
