import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The window's content: the sidebar of pages with the status at its foot, the chosen page with
// the job bar at its foot, and over both the two sheets and the error alert.
Item {
    id: root
    objectName: "root"

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "sidebar"
            Layout.fillHeight: true
            Layout.preferredWidth: 210
            Layout.minimumWidth: 190
            color: "#e8e8ed"
            ColumnLayout {
                anchors.fill: parent
                spacing: 0
                ListView {
                    id: sidebar
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    clip: true
                    topMargin: 10
                    model: views.pages
                    delegate: ItemDelegate {
                        id: row
                        required property string modelData
                        objectName: "row-" + modelData
                        width: ListView.view.width
                        height: 34
                        highlighted: views.pages[app.page] === modelData
                        onClicked: app.page = views.pages.indexOf(modelData)
                        background: Rectangle {
                            x: 8
                            width: parent.width - 16
                            height: parent.height
                            radius: 6
                            color: row.highlighted ? Qt.rgba(0.04, 0.48, 1, 0.18) : "transparent"
                        }
                        contentItem: RowLayout {
                            spacing: 8
                            Symbol {
                                Layout.leftMargin: 10
                                name: views.pageIcon(row.modelData)
                                color: theme.accent
                                size: 14
                            }
                            Text {
                                Layout.fillWidth: true
                                text: views.pageName(row.modelData)
                                font.pixelSize: theme.body
                                color: theme.primary
                            }
                            Text {
                                objectName: "badge"
                                readonly property string count: views.setupBadge(app.setupStepsDone, app.setupStepsOf)
                                visible: row.modelData === "setup" && count !== ""
                                Layout.rightMargin: 10
                                text: count
                                font.pixelSize: theme.caption
                                color: theme.secondary
                            }
                        }
                    }
                }
                SidebarStatus {
                    Layout.fillWidth: true
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            Loader {
                id: detail
                objectName: "detail"
                Layout.fillWidth: true
                Layout.fillHeight: true
                // A page is built anew each time it is chosen.
                source: {
                    switch (views.pages[app.page]) {
                    case "play": return "PlayView.qml"
                    case "headset": return "HeadsetView.qml"
                    case "help": return "HelpView.qml"
                    default: return "SetupView.qml"
                    }
                }
            }
            JobBar {
                Layout.fillWidth: true
            }
        }
    }

    Sheet {
        id: consoleSheet
        objectName: "consoleSheet"
        shown: app.showConsole
        onDismissed: app.showConsole = false
        content: Component {
            ConsoleView {
                onCloseRequested: consoleSheet.close()
            }
        }
    }

    Sheet {
        id: importSheet
        objectName: "importSheet"
        shown: app.importChoice != null
        onDismissed: app.dismissImport()
        content: Component {
            ImportSheet {
                onCloseRequested: importSheet.close()
            }
        }
    }

    Dialog {
        id: alert
        objectName: "alert"
        readonly property bool shown: app.error != null
        anchors.centerIn: parent
        modal: true
        width: 380
        title: views.t("Something went wrong", "うまくいきませんでした")
        onShownChanged: shown ? open() : close()
        Component.onCompleted: if (shown) open()
        Label {
            objectName: "alertText"
            width: parent.width
            wrapMode: Text.Wrap
            text: alert.shown ? app.error : ""
        }
        footer: DialogButtonBox {
            Button {
                objectName: "alertOK"
                text: "OK"
                DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
            }
        }
        // However it is dismissed, the error is gone.
        onClosed: app.dismissError()
    }
}
