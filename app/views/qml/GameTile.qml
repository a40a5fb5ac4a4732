import QtQuick
import QtQuick.Layouts

// The look of a game or title card: at least 150 points high with the content at the top; a
// card's filler (an item that fills the height) pushes what follows it to the bottom edge.
Rectangle {
    id: tile
    default property alias content: column.data
    width: parent ? parent.width : 240
    height: Math.max(150, column.implicitHeight + 32)
    radius: 14
    color: theme.controlBackground
    border.width: 1
    border.color: Qt.rgba(0, 0, 0, 0.08)
    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: tile.width - 32
        height: tile.height - 32
        spacing: 10
    }
}
