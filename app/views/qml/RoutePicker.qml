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
        maxWidth: routePicker.width
        current: views.route(routePicker.gameID, app.routes, app.headset)
        enabled: !(app.play != null && app.play.running)
        onPicked: (id) => app.setRouteForID(id, routePicker.gameID)
        // The label is not shown; it names the picker for assistive technology.
        Accessible.name: views.t("Way to the headset", "ヘッドセットへの経路")
        tip: views.t("QUOR app: QUOR on the headset (Apple Vision Pro from the App Store, Meta Quest, Pico; the Headset page says which). Kestrova app: Kestrova's own app on an Apple Vision Pro (hands and Joy-Con). Kept for this game.",
                          "QUOR アプリ：ヘッドセットの QUOR（App Store の Apple Vision Pro 版、Meta Quest、Pico。どれかはヘッドセットのページで選びます）。Kestrova アプリ：Apple Vision Pro 用の Kestrova 自身のアプリ（手と Joy-Con）。このゲーム用に保存されます。")
    }
    Text {
        width: parent.width
        maximumLineCount: 2
        wrapMode: Text.Wrap
        text: views.routeCaption(routePicker.gameID, app.routes, app.headset, app.quality)
        font.pixelSize: theme.caption2
        color: theme.secondary
    }
}
