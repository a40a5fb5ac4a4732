import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// One checklist line: a green or orange mark (a spinner while unknown), the text, an optional
// note and a trailing control.
RowLayout {
    id: check
    property var ok: undefined
    property string text
    property string note
    default property alias trailing: tail.data
    width: parent ? parent.width : 400
    spacing: 10

    Item {
        Layout.preferredWidth: 18
        Layout.preferredHeight: 18
        Layout.alignment: Qt.AlignTop
        Symbol {
            anchors.centerIn: parent
            visible: check.ok === true || check.ok === false
            name: check.ok === true ? "checkmark.circle.fill" : "xmark.circle.fill"
            color: check.ok === true ? theme.green : theme.orange
            size: 15
        }
        BusyIndicator {
            anchors.centerIn: parent
            visible: check.ok !== true && check.ok !== false
            running: visible
            width: 18
            height: 18
        }
    }
    Column {
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        spacing: 2
        Text {
            text: check.text
            width: parent.width
            wrapMode: Text.Wrap
            font.pixelSize: theme.body
            color: theme.primary
        }
        Text {
            visible: check.note !== ""
            text: check.note
            width: parent.width
            wrapMode: Text.Wrap
            font.pixelSize: theme.callout
            color: theme.secondary
        }
    }
    Item { Layout.preferredWidth: 12 }
    Row {
        id: tail
        Layout.alignment: Qt.AlignTop
    }
}
