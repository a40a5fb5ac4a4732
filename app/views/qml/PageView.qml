import QtQuick
import QtQuick.Controls

// The frame of a page: a scrolling column of a bold title, an optional subtitle and the
// page's content, at most 820 points wide and centred.
ScrollView {
    id: page
    property string title
    property string subtitle
    default property alias content: body.data
    // What scrolls the page; lazily made content watches it.
    readonly property Flickable flickable: contentItem
    objectName: "page"
    clip: true
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AlwaysOn

    Item {
        width: page.availableWidth
        implicitHeight: column.implicitHeight + 56
        Column {
            id: column
            width: Math.min(820, parent.width) - 56
            x: (parent.width - Math.min(820, parent.width)) / 2 + 28
            y: 28
            spacing: 16
            Column {
                width: parent.width
                spacing: 4
                bottomPadding: 4
                Text {
                    text: page.title
                    font.pixelSize: theme.largeTitle
                    font.bold: true
                    color: theme.primary
                }
                Text {
                    visible: page.subtitle !== ""
                    text: page.subtitle
                    width: parent.width
                    wrapMode: Text.Wrap
                    color: theme.secondary
                    font.pixelSize: theme.body
                }
            }
            Column {
                id: body
                width: parent.width
                spacing: 16
            }
        }
    }
}
