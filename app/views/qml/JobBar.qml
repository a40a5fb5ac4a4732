import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The long action under way, at the foot of the page; nothing at all while none runs.
Rectangle {
    id: bar
    objectName: "jobBar"
    visible: views.hasJob
    implicitHeight: visible ? row.implicitHeight + 20 : 0
    color: "#f7f7f9"
    border.color: Qt.rgba(0, 0, 0, 0.08)

    RowLayout {
        id: row
        x: 16
        width: parent.width - 32
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14
        BusyIndicator {
            visible: views.jobProgress === undefined || views.jobProgress === null
            running: visible
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        ProgressBar {
            visible: !(views.jobProgress === undefined || views.jobProgress === null)
            Layout.preferredWidth: 180
            from: 0
            to: 1
            value: visible ? views.jobProgress : 0
        }
        Column {
            spacing: 1
            Text {
                objectName: "jobTitle"
                text: views.jobTitle
                font.pixelSize: theme.callout
                font.weight: Font.Medium
                color: theme.primary
            }
            Text {
                objectName: "jobDetail"
                visible: views.jobDetail !== ""
                text: views.jobDetail
                font.pixelSize: theme.caption
                color: theme.secondary
            }
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "showConsole"
            visible: views.consoleRunning && !views.showConsole
            text: views.t("Show steamcmd", "steamcmd を表示")
            onClicked: views.showConsole = true
        }
    }
}
