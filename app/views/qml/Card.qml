import QtQuick
import QtQuick.Layouts

// A panel with an optional numbered badge (a check mark once done) and a title.
Rectangle {
    id: card
    property var number: undefined
    property string title
    property var done: undefined
    default property alias content: body.data
    width: parent ? parent.width : 400
    implicitHeight: column.implicitHeight + 36
    radius: 14
    color: theme.controlBackground
    border.width: 1
    border.color: Qt.rgba(0, 0, 0, 0.08)

    Column {
        id: column
        x: 18
        y: 18
        width: card.width - 36
        spacing: 12
        RowLayout {
            width: parent.width
            spacing: 10
            Rectangle {
                visible: card.number !== undefined && card.number !== null
                objectName: "badge"
                width: 26
                height: 26
                radius: 13
                color: card.done === true ? Qt.rgba(0.18, 0.62, 0.29, 0.18)
                                          : Qt.rgba(0.04, 0.48, 1, 0.14)
                Text {
                    anchors.centerIn: parent
                    text: card.done === true ? "✓" : String(card.number)
                    font.pixelSize: card.done === true ? 12 : 13
                    font.bold: true
                    color: card.done === true ? theme.green : theme.accent
                }
            }
            Text {
                text: card.title
                font.pixelSize: theme.title3
                font.weight: Font.DemiBold
                color: theme.primary
                Layout.fillWidth: true
                wrapMode: Text.Wrap
            }
        }
        Column {
            id: body
            width: parent.width
            spacing: 8
        }
    }
}
