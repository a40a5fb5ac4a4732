import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A notice row: an orange symbol, the text and an optional button, on pale orange.
Rectangle {
    id: banner
    property string icon
    property string text
    property string actionTitle
    signal action()
    width: parent ? parent.width : 400
    implicitHeight: row.implicitHeight + 28
    radius: 12
    color: Qt.rgba(0.91, 0.54, 0.05, 0.10)
    RowLayout {
        id: row
        x: 14
        width: parent.width - 28
        anchors.verticalCenter: parent.verticalCenter
        spacing: 12
        Symbol { name: banner.icon; size: theme.title3; color: theme.orange }
        Text {
            Layout.fillWidth: true
            text: banner.text
            wrapMode: Text.Wrap
            font.pixelSize: theme.body
            color: theme.primary
        }
        Button {
            visible: banner.actionTitle !== ""
            text: banner.actionTitle
            flat: true
            onClicked: banner.action()
        }
    }
}
