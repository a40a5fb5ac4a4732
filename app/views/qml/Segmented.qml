import QtQuick
import QtQuick.Controls

// A segmented picker over `choices` ({id, name}); `picked` carries the chosen id.
Item {
    id: picker
    property var choices: []
    property string current
    property string tip
    // The room there is: segments that would not fit share it equally, their names cut short.
    property real maxWidth: Infinity
    signal picked(string id)
    Accessible.role: Accessible.PageTabList
    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Row {
        id: row
        Repeater {
            model: picker.choices
            delegate: Button {
                required property var modelData
                objectName: "segment-" + modelData.id
                width: Math.min(implicitWidth, picker.maxWidth / Math.max(1, picker.choices.length))
                text: modelData.name
                checkable: true
                checked: modelData.id === picker.current
                enabled: picker.enabled
                onClicked: {
                    checked = Qt.binding(() => modelData.id === picker.current)
                    picker.picked(modelData.id)
                }
            }
        }
    }
    ToolTipArea {
        text: picker.tip
    }
}
