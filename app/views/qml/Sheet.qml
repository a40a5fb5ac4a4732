import QtQuick
import QtQuick.Controls

// A modal sheet shown while `shown` holds; any dismissal raises `dismissed`. Its content is
// made anew each time it opens, so the view-local state of a sheet starts fresh.
Popup {
    id: sheet
    property bool shown
    property Component content
    signal dismissed()
    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    padding: 0
    closePolicy: Popup.CloseOnEscape
    onShownChanged: shown ? open() : close()
    Component.onCompleted: if (shown) open()
    onClosed: if (shown) dismissed()
    background: Rectangle { radius: 12; color: "#fbfbfd" }
    contentItem: Loader {
        active: sheet.visible
        sourceComponent: sheet.content
    }
}
