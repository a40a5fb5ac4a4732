import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Headset: which headset shows the game, and what to do on it.
PageView {
    id: headsetPage
    objectName: "headsetView"
    title: views.t("Headset", "ヘッドセット")
    subtitle: views.t("Which headset shows the game. The Mac renders it; the headset only shows the picture and sends your movements back.",
                      "どのヘッドセットで遊ぶか。描画は Mac が行い、ヘッドセットは映像を表示して動きを送り返します。")
    readonly property var descriptions: ({
        "quest": views.t("Quest 2/3/3S/Pro, Pico 4…", "Quest 2/3/3S/Pro、Pico 4 など"),
        "visionApp": views.t("Hands + Joy-Con, no VR controllers", "手と Joy-Con。VR コントローラ不要"),
        "visionQUOR": views.t("QUOR from the App Store", "App Store の QUOR")
    })

    RowLayout {
        width: parent.width
        spacing: 12
        Repeater {
            model: views.headsets
            delegate: Rectangle {
                id: tile
                required property var modelData
                readonly property bool chosen: app.headset === modelData.id
                objectName: "tile-" + modelData.id
                Layout.fillWidth: true
                Layout.preferredWidth: 100
                Layout.alignment: Qt.AlignVCenter
                implicitHeight: Math.max(120, face.implicitHeight + 28)
                radius: 14
                color: chosen ? Qt.rgba(0.04, 0.48, 1, 0.14) : theme.controlBackground
                border.width: chosen ? 2 : 1
                border.color: chosen ? theme.accent : Qt.rgba(0, 0, 0, 0.08)
                Column {
                    id: face
                    x: 14
                    y: 14
                    width: tile.width - 28
                    spacing: 6
                    Symbol {
                        name: tile.modelData.id === "quest" ? "visionpro" : "visionpro.fill"
                        size: theme.title2
                        color: theme.accent
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: tile.modelData.name
                        font.pixelSize: theme.headline
                        font.bold: true
                        color: theme.primary
                    }
                    Text {
                        width: parent.width
                        wrapMode: Text.Wrap
                        text: headsetPage.descriptions[tile.modelData.id]
                        font.pixelSize: theme.caption
                        color: theme.secondary
                    }
                }
                MouseArea {
                    anchors.fill: parent
                    onClicked: app.headset = tile.modelData.id
                }
            }
        }
    }

    // Meta Quest or Pico
    Card {
        objectName: "questCard"
        visible: app.headset === "quest"
        title: views.t("On the headset", "ヘッドセット側")
        Numbered { n: 1; text: views.t("Install QUOR from the Meta Horizon Store (for Pico: from QUOR's releases on GitHub). Version 20.x.", "Meta Horizon Store から QUOR をインストール（Pico は GitHub の QUOR のリリースから）。バージョン 20.x。") }
        Link { text: views.t("QUOR in the Meta Horizon Store", "Meta Horizon Store の QUOR"); url: views.questStoreURL }
        Numbered { n: 2; text: views.t("Start a game here in Play, then open QUOR on the headset. It finds the Mac by itself.", "ここの「プレイ」でゲームを始め、ヘッドセットで QUOR を開きます。Mac は自動で見つかります。") }
        Numbered { n: 3; text: views.t("The first time it connects once, takes the headset's display settings and connects again.", "初回は一度つながってヘッドセットの画面設定を受け取り、もう一度つながり直します。") }
    }
    Card {
        objectName: "cableCard"
        visible: app.headset === "quest"
        title: views.t("Wi-Fi or a USB cable", "Wi-Fi か USB ケーブル")
        Switch {
            objectName: "cableToggle"
            text: views.t("Connect with a USB cable", "USB ケーブルで接続する")
            checked: app.wired
            onToggled: app.wired = checked
        }
        Numbered { visible: app.wired; n: 1; text: views.t("Turn on developer mode for the headset: Meta Horizon app on your phone > Devices > Headset settings > Developer mode.", "ヘッドセットの開発者モードをオン：スマートフォンの Meta Horizon アプリ > デバイス > ヘッドセットの設定 > 開発者モード。") }
        Numbered { visible: app.wired; n: 2; text: views.t("Connect it to the Mac with a USB-C cable (USB 3 if you can), put it on and allow USB debugging for this Mac.", "USB-C ケーブル（できれば USB 3）で Mac につなぎ、ヘッドセットを着けて、この Mac の USB デバッグを許可します。") }
        Numbered { visible: app.wired; n: 3; text: views.t("QUOR opens on the headset by itself when a game starts. The first time, Google's Android tools (adb) are downloaded once, unless Homebrew's are installed.", "ゲームを始めるとヘッドセットの QUOR が自動で開きます。初回だけ Google の Android ツール（adb）をダウンロードします（Homebrew のものがあればそれを使います）。") }
        Text {
            objectName: "wifiNote"
            visible: !app.wired
            width: parent.width
            wrapMode: Text.Wrap
            text: views.t("Use 5 GHz Wi-Fi (an 80 MHz channel if your router has it), with the Mac close to the router or wired to it. On 2.4 GHz the picture stutters and smears; if the picture blurs or the controllers lag, try the USB cable.",
                          "5 GHz の Wi-Fi（できれば 80 MHz のチャンネル）を使い、Mac はルーターの近くか有線で。2.4 GHz だとカクついて滲みます。画質が落ちたりコントローラが遅れる時は USB ケーブルを。")
            font.pixelSize: theme.callout
            color: theme.secondary
        }
    }
    Banner {
        objectName: "reportBanner"
        visible: app.headset === "quest"
        icon: "person.2.wave.2"
        text: views.t("Quest and Pico have not been tested by the author yet (no headset). If you try, a report helps a lot, whether it works or not.",
                      "Quest と Pico は作者がまだ試せていません（実機がないため）。試したら、動いても動かなくても報告が大きな助けになります。")
        actionTitle: views.t("Report", "報告する")
        onAction: reportAlert.open()
    }

    // Apple Vision Pro with the Kestrova app
    Card {
        objectName: "visionAppCard"
        visible: app.headset === "visionApp"
        title: views.t("On the Vision Pro", "Vision Pro 側")
        Numbered { n: 1; text: views.t("Install the Kestrova app for Vision Pro (TestFlight when the author shares a link, or from Xcode: see the repository).", "Vision Pro 用の Kestrova アプリをインストール（作者が共有する TestFlight、または Xcode から：リポジトリ参照）。") }
        Numbered { n: 2; text: views.t("Start a game here, then open the app on the Vision Pro (same Wi-Fi). Hands are tracked by the Vision Pro; a pair of Joy-Con gives the buttons and sticks.", "ここでゲームを始め、Vision Pro でアプリを開きます（同じ Wi-Fi）。手は Vision Pro が追跡し、Joy-Con 2 本がボタンとスティックになります。") }
        Numbered { n: 3; text: views.t("Picture settings: 3K on Pro and Max chips; Recommended on others.", "画質：Pro・Max チップは 3K、それ以外は「おすすめ」。") }
        Link { text: views.t("The Vision Pro app in the repository", "リポジトリの Vision Pro アプリ"); url: views.visionAppURL }
    }

    // Apple Vision Pro with QUOR
    Card {
        objectName: "visionQUORCard"
        visible: app.headset === "visionQUOR"
        title: views.t("On the Vision Pro", "Vision Pro 側")
        Numbered { n: 1; text: views.t("Install QUOR from the App Store.", "App Store から QUOR をインストール。") }
        Link { text: views.t("QUOR in the App Store", "App Store の QUOR"); url: views.visionQUORURL }
        Numbered { n: 2; text: views.t("Start a game here, then open QUOR on the Vision Pro (same Wi-Fi). Hand tracking works; game audio comes through QUOR.", "ここでゲームを始め、Vision Pro で QUOR を開きます（同じ Wi-Fi）。ハンドトラッキングが使え、ゲームの音も QUOR から出ます。") }
    }

    ReportAlert { id: reportAlert }
}
