import QtQuick
import QtQuick.Layouts

// A label: a symbol, then a text that wraps onto as many lines as it needs.
RowLayout {
    id: label
    property string icon
    property string text
    property color tint: "#1d1d1f"
    width: parent ? parent.width : 400
    spacing: 6
    Symbol {
        Layout.alignment: Qt.AlignTop
        name: label.icon
        color: label.tint
        size: theme.body
    }
    Text {
        Layout.fillWidth: true
        text: label.text
        wrapMode: Text.Wrap
        color: label.tint
        font.pixelSize: theme.body
    }
}
