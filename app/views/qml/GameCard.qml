import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// An installed game: its status, its way to the headset and its start buttons.
GameTile {
    id: card
    property var game
    objectName: "game-" + game.id
    readonly property bool canFlat: { views.revision; return views.canStart(game.id, true) }
    readonly property bool canHeadset: { views.revision; return views.canStart(game.id, false) }

    RowLayout {
        width: parent.width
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
            text: card.game.chip
            tint: theme[card.game.chipColor]
        }
    }
    Text {
        width: parent.width
        wrapMode: Text.Wrap
        text: card.game.description
        font.pixelSize: theme.caption
        color: theme.secondary
    }
    RoutePicker {
        visible: card.game.playable
        gameID: card.game.id
    }
    Text {
        visible: card.game.flat
        text: card.game.size
        font.pixelSize: theme.caption
        color: theme.tertiary
    }
    Column {
        visible: card.game.flat
        width: parent.width
        spacing: 6
        Button {
            objectName: "playFlat"
            width: parent.width
            text: views.t("On this Mac", "Mac の画面で")
            enabled: card.canFlat
            onClicked: views.start(card.game.id, true)
            ToolTip.visible: hovered
            ToolTip.text: views.t("Plays in a window on this Mac, without a headset or SteamVR.",
                                  "ヘッドセットも SteamVR も使わず、この Mac のウィンドウで遊びます。")
        }
        Button {
            objectName: "playHeadset"
            width: parent.width
            highlighted: true
            text: views.t("Headset", "ヘッドセット")
            enabled: card.canHeadset
            onClicked: views.start(card.game.id, false)
        }
    }
    RowLayout {
        visible: !card.game.flat
        width: parent.width
        Text {
            text: card.game.size
            font.pixelSize: theme.caption
            color: theme.tertiary
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "play"
            Layout.minimumWidth: 70
            highlighted: true
            text: "▶ " + views.t("Play", "プレイ")
            enabled: card.canHeadset
            onClicked: views.start(card.game.id, false)
        }
    }
}
