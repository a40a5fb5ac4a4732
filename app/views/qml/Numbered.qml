import QtQuick
import QtQuick.Layouts

// One numbered instruction; the numbers of consecutive rows end at the same edge.
RowLayout {
    id: numbered
    property int n
    property string text
    width: parent ? parent.width : 400
    spacing: 8
    Text {
        Layout.preferredWidth: 18
        Layout.alignment: Qt.AlignTop
        horizontalAlignment: Text.AlignRight
        text: numbered.n + "."
        font.pixelSize: theme.body
        font.weight: Font.DemiBold
        color: theme.secondary
    }
    Text {
        Layout.fillWidth: true
        text: numbered.text
        wrapMode: Text.Wrap
        font.pixelSize: theme.body
        color: theme.primary
    }
}
