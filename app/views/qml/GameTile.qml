import QtQuick

// The look of a game or title card: at least 150 points high, content at the top, the start
// controls pushed to the bottom edge.
Rectangle {
    id: tile
    default property alias content: column.data
    width: parent && parent.cellWidth ? parent.cellWidth : 240
    height: Math.max(150, column.implicitHeight + 32)
    radius: 14
    color: theme.controlBackground
    border.width: 1
    border.color: Qt.rgba(0, 0, 0, 0.08)
    Column {
        id: column
        x: 16
        y: 16
        width: tile.width - 32
        spacing: 10
    }
}
