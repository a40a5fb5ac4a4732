import QtQuick

// A small coloured label on a pale capsule of its colour.
Rectangle {
    id: chip
    property string text
    property color tint: "#6e6e73"
    implicitWidth: label.implicitWidth + 16
    implicitHeight: label.implicitHeight + 6
    width: implicitWidth
    height: implicitHeight
    radius: height / 2
    color: Qt.rgba(tint.r, tint.g, tint.b, 0.13)
    Text {
        id: label
        anchors.centerIn: parent
        text: chip.text
        color: chip.tint
        font.pixelSize: theme.caption
        font.weight: Font.DemiBold
    }
}
