import QtQuick
import QtQuick.Controls

// A tooltip over its parent, shown while the pointer rests on it.
MouseArea {
    property string text
    anchors.fill: parent
    hoverEnabled: true
    acceptedButtons: Qt.NoButton
    ToolTip.visible: containsMouse && text !== ""
    ToolTip.text: text
    ToolTip.delay: 600
}
