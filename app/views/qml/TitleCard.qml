import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A catalog title not installed yet: what it is, its way to the headset and the buttons that
// get it and start it.
GameTile {
    id: card
    property var title
    objectName: "title-" + title.id

    RowLayout {
        Layout.fillWidth: true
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
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: card.title.summary
        font.pixelSize: theme.caption
        color: theme.secondary
    }
    Item {
        Layout.fillHeight: true
    }
    RoutePicker {
        Layout.fillWidth: true
        gameID: card.title.id
    }
    Text {
        text: views.tf("About %@", "約 %@", [card.title.size])
        font.pixelSize: theme.caption
        color: theme.tertiary
    }
    Column {
        objectName: "startControls"
        Layout.fillWidth: true
        spacing: 6
        enabled: !(app.play != null && app.play.running) && app.job == null && app.flow == null
        Button {
            objectName: "getFlat"
            visible: card.title.flat
            width: parent.width
            text: views.t("Get and play on this Mac", "入手して Mac の画面で")
            onClicked: app.getAndPlay(card.title.id, true)
        }
        Button {
            objectName: "getHeadset"
            width: parent.width
            highlighted: true
            text: views.t("Get and play in the headset", "入手してヘッドセットで")
            onClicked: app.getAndPlay(card.title.id, false)
        }
    }
}
