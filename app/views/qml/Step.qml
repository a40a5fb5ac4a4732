import QtQuick
import QtQuick.Controls

// One step of a session: a check mark when done, a spinner while active, else an open circle.
Row {
    id: step
    property bool done
    property bool active
    property string text
    spacing: 6
    Item {
        width: 16
        height: 16
        anchors.verticalCenter: parent.verticalCenter
        Symbol {
            anchors.centerIn: parent
            visible: step.done || !step.active
            name: step.done ? "checkmark.circle.fill" : "circle"
            color: step.done ? theme.green : theme.tertiary
            size: 14
        }
        BusyIndicator {
            anchors.fill: parent
            visible: !step.done && step.active
            running: visible
        }
    }
    Text {
        anchors.verticalCenter: parent.verticalCenter
        text: step.text
        font.pixelSize: theme.callout
        color: step.done || step.active ? theme.primary : theme.secondary
    }
}
