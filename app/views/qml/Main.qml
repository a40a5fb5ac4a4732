import QtQuick
import QtQuick.Controls

// The application's one window.
ApplicationWindow {
    id: window
    objectName: "main"
    title: "Kestrova"
    width: 1060
    height: 760
    minimumWidth: 900
    minimumHeight: 640
    visible: true
    color: "#f0f0f3"

    menuBar: MenuBar {
        Menu {
            title: views.t("Help", "ヘルプ")
            MenuItem {
                text: views.t("Kestrova on GitHub", "GitHub の Kestrova")
                onTriggered: views.openUrl(views.repoURL())
            }
        }
    }

    RootView {
        anchors.fill: parent
    }
}
