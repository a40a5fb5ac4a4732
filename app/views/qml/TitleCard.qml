import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A catalog title not installed yet: what it is, its way to the headset and the buttons that
// get it and start it.
GameTile {
    id: card
    property var title
    objectName: "title-" + title.id
    readonly property bool usable: !views.playRunning && !views.hasJob && !views.hasFlow

    RowLayout {
        width: parent.width
        Text {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: card.title.name
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            font.pixelSize: theme.headline
            font.bold: true
            color: theme.primary
        }
        Chip {
            Layout.alignment: Qt.AlignTop
            text: card.title.windowsSteam ? views.t("Windows Steam", "Windows 版 Steam") : "steamcmd"
            tint: theme.secondary
        }
    }
    Text {
        width: parent.width
        wrapMode: Text.Wrap
        text: card.title.summary
        font.pixelSize: theme.caption
        color: theme.secondary
    }
    RoutePicker {
        gameID: card.title.id
    }
    Text {
        text: views.tf("About %@", "約 %@", [card.title.size])
        font.pixelSize: theme.caption
        color: theme.tertiary
    }
    Column {
        width: parent.width
        spacing: 6
        enabled: card.usable
        Button {
            objectName: "getFlat"
            visible: card.title.flat
            width: parent.width
            text: views.t("Get and play on this Mac", "入手して Mac の画面で")
            onClicked: views.getAndPlay(card.title.id, true)
        }
        Button {
            objectName: "getHeadset"
            width: parent.width
            highlighted: true
            text: views.t("Get and play in the headset", "入手してヘッドセットで")
            onClicked: views.getAndPlay(card.title.id, false)
        }
    }
}
