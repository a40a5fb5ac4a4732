import QtQuick

// A link that opens its address in the browser.
Text {
    id: link
    property string url
    color: "#0a7aff"
    font.pixelSize: 13
    font.underline: area.containsMouse
    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: views.openUrl(link.url)
    }
}
