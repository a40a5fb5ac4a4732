import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The long action under way, at the foot of the page; nothing at all while none runs.
Rectangle {
    id: bar
    objectName: "jobBar"
    readonly property var job: app.job
    readonly property bool known: job != null && job.progress != null
    visible: job != null
    implicitHeight: visible ? row.implicitHeight + 20 : 0
    color: "#f7f7f9"
    border.color: Qt.rgba(0, 0, 0, 0.08)

    RowLayout {
        id: row
        objectName: "jobRow"
        x: 20
        width: parent.width - 40
        anchors.verticalCenter: parent.verticalCenter
        spacing: 14
        BusyIndicator {
            visible: !bar.known
            running: visible
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        ProgressBar {
            visible: bar.known
            Layout.preferredWidth: 180
            from: 0
            to: 1
            value: bar.known ? bar.job.progress : 0
        }
        Column {
            spacing: 1
            Text {
                objectName: "jobTitle"
                text: bar.job != null ? bar.job.title : ""
                font.pixelSize: theme.callout
                font.weight: Font.Medium
                color: theme.primary
            }
            Text {
                objectName: "jobDetail"
                readonly property string line: bar.job != null ? views.jobDetail(bar.job.detail, bar.job.progress) : ""
                visible: line !== ""
                text: line
                font.pixelSize: theme.caption
                color: theme.secondary
            }
        }
        Item { Layout.fillWidth: true }
        Button {
            objectName: "showConsole"
            visible: app.console.running && !app.showConsole
            text: views.t("Show steamcmd", "steamcmd を表示")
            onClicked: app.showConsole = true
        }
    }
}
