import QtQuick

// The way to the headset for one game id, with the headset and quality it leads to.
Column {
    id: routePicker
    property string gameID
    width: parent ? parent.width : 200
    spacing: 3
    Segmented {
        objectName: "routePicker"
        choices: views.routes
        current: { views.revision; return views.route(routePicker.gameID) }
        enabled: !views.playRunning
        onPicked: (id) => views.setRoute(id, routePicker.gameID)
        tip: views.t("QUOR app: QUOR on the headset (Apple Vision Pro from the App Store, Meta Quest, Pico; the Headset page says which). Kestrova app: Kestrova's own app on an Apple Vision Pro (hands and Joy-Con). Kept for this game.",
                          "QUOR アプリ：ヘッドセットの QUOR（App Store の Apple Vision Pro 版、Meta Quest、Pico。どれかはヘッドセットのページで選びます）。Kestrova アプリ：Apple Vision Pro 用の Kestrova 自身のアプリ（手と Joy-Con）。このゲーム用に保存されます。")
    }
    Text {
        width: parent.width
        maximumLineCount: 2
        wrapMode: Text.Wrap
        text: { views.revision; return views.routeCaption(routePicker.gameID) }
        font.pixelSize: theme.caption2
        color: theme.secondary
    }
}
