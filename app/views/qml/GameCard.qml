import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An installed game: its status, its way to the headset and its start buttons.
GameTile {
    id: card
    property var game
    objectName: "game-" + game.id
    readonly property var face: views.gameCard(game)

    RowLayout {
        Layout.fillWidth: true
        Text {
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: card.game.name
            maximumLineCount: 2
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            font.pixelSize: theme.headline
            font.bold: true
            color: theme.primary
        }
        Chip {
            objectName: "statusChip"
            Layout.alignment: Qt.AlignTop
            text: card.face.chip
            tint: theme[card.face.chipColor]
        }
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: card.face.description
        font.pixelSize: theme.caption
        color: theme.secondary
    }
    Item {
        Layout.fillHeight: true
    }
    RoutePicker {
        Layout.fillWidth: true
        visible: card.game.playable
        gameID: card.game.id
    }
    Text {
        visible: card.game.flat
        text: views.gigabytes(card.game.bytes)
        font.pixelSize: theme.caption
        color: theme.tertiary
    }
    Column {
        objectName: "startControls"
        visible: card.game.flat
        Layout.fillWidth: true
        spacing: 6
        Button {
            objectName: "playFlat"
            width: parent.width
            text: views.t("On this Mac", "Mac の画面で")
            enabled: app.startableFlat.indexOf(card.game.id) >= 0
            onClicked: app.startID(card.game.id, true)
            ToolTip.visible: hovered
            ToolTip.text: views.t("Plays in a window on this Mac, without a headset or SteamVR.",
                                  "ヘッドセットも SteamVR も使わず、この Mac のウィンドウで遊びます。")
        }
        Button {
            objectName: "playHeadset"
            width: parent.width
            highlighted: true
            text: views.t("Headset", "ヘッドセット")
            enabled: app.startable.indexOf(card.game.id) >= 0
            onClicked: app.startID(card.game.id, false)
        }
    }
    RowLayout {
        objectName: "startRow"
        visible: !card.game.flat
        Layout.fillWidth: true
        Text {
            text: views.gigabytes(card.game.bytes)
            font.pixelSize: theme.caption
            color: theme.tertiary
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "play"
            Layout.minimumWidth: 70
            highlighted: true
            text: "▶ " + views.t("Play", "プレイ")
            enabled: app.startable.indexOf(card.game.id) >= 0
            onClicked: app.startID(card.game.id, false)
        }
    }
}
