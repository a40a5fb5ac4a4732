import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Before a problem report: look at the existing reports first; the logs go into a zip on the
// Desktop with the user name and Steam ids taken out.
Dialog {
    id: alert
    objectName: "reportAlert"
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    width: 420
    title: views.reportAlert.message
    Label {
        width: parent.width
        wrapMode: Text.Wrap
        text: views.reportAlert.informative
    }
    footer: RowLayout {
        spacing: 8
        Item { Layout.fillWidth: true }
        Button {
            text: views.reportAlert.buttons[2]
            onClicked: alert.close()
        }
        Button {
            text: views.reportAlert.buttons[1]
            onClicked: { alert.close(); views.report("existing") }
        }
        Button {
            text: views.reportAlert.buttons[0]
            highlighted: true
            onClicked: { alert.close(); views.report("new") }
        }
        Item { Layout.preferredWidth: 4 }
    }
}
