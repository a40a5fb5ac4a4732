import QtQuick
import QtQuick.Controls

// A segmented picker over `choices` ({id, name}); `picked` carries the chosen id.
Item {
    id: picker
    property var choices: []
    property string current
    property string tip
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
