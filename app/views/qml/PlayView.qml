import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Play: what keeps games from starting, the session, Windows Steam, the open flow, the next
// session's settings, the installed games and the titles still to get.
PageView {
    id: playPage
    objectName: "playView"
    title: views.t("Play", "プレイ")
    readonly property string banner: views.readinessBanner(app.ready, app.steamRunning)
    readonly property var missing: views.missingTitles(app.installedIDs)

    Banner {
        objectName: "readinessBanner"
        visible: playPage.banner === "setup"
        icon: "checklist"
        text: views.t("Finish Get started first.", "先に「はじめに」を済ませてください。")
        actionTitle: views.t("Get started", "はじめに")
        onAction: app.page = views.pages.indexOf("setup")
    }
    Banner {
        objectName: "steamBanner"
        visible: playPage.banner === "steam"
        icon: "exclamationmark.triangle"
        text: views.t("Open Steam and sign in: the games need it.", "Steam を開いてサインインしてください。ゲームに必要です。")
        actionTitle: views.t("Open Steam", "Steam を開く")
        onAction: views.openSteam()
    }
    Banner {
        objectName: "elsewhereBanner"
        visible: app.elsewhereBesidesWindowsSteam.length > 0
        icon: "terminal"
        text: views.t("A game or SteamVR started elsewhere (Terminal) is running.", "別の場所（ターミナル）で起動したゲームか SteamVR が動いています。")
        actionTitle: views.t("Stop it", "停止する")
        onAction: views.stopEverything()
    }

    Loader {
        objectName: "sessionCardPlace"
        width: parent.width
        active: app.play != null
        visible: active
        sourceComponent: SessionCard { play: app.play }
    }

    WindowsSteamCard {
        visible: app.windowsSteamInstalled || app.games.some(game => game.viaWindowsSteam)
    }

    Loader {
        width: parent.width
        active: app.flow != null
        visible: active
        sourceComponent: FlowCard {}
    }

    Card {
        objectName: "settingsCard"
        title: views.t("Settings for this session", "今回の設定")
        RowLayout {
            width: parent.width
            Symbol {
                name: app.headset === "quest" ? "visionpro" : "visionpro.fill"
                color: theme.accent
            }
            Text {
                text: views.headsetName(app.headset)
                font.pixelSize: theme.body
                color: theme.primary
            }
            Chip {
                objectName: "cableChip"
                visible: app.headset === "quest"
                text: app.wired ? views.t("USB cable", "USB ケーブル") : "Wi-Fi"
                tint: theme.secondary
            }
            Item { Layout.fillWidth: true }
            Button {
                flat: true
                text: views.t("Change headset…", "ヘッドセットを変更…")
                onClicked: app.page = views.pages.indexOf("headset")
            }
        }
        RowLayout {
            spacing: 8
            Text {
                text: views.t("Picture", "画質")
                font.pixelSize: theme.body
                color: theme.primary
            }
            Segmented {
                objectName: "qualityPicker"
                choices: views.qualityChoices(app.headset)
                current: app.quality
                onPicked: (id) => app.quality = id
            }
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: views.qualityDetail(app.quality)
            font.pixelSize: theme.callout
            color: theme.secondary
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: views.t("Each game can take its own way to the headset: the QUOR app or the Kestrova app, chosen on its card and kept for it.",
                          "ゲームごとにヘッドセットへの経路（QUOR アプリか Kestrova アプリ）を選べます。各カードで選び、ゲームごとに保存されます。")
            font.pixelSize: theme.callout
            color: theme.secondary
        }
    }

    Card {
        objectName: "noGamesCard"
        visible: app.games.length === 0
        title: views.t("No games yet", "まだゲームがありません")
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: views.t("Get one below, or download or copy them in Get started, step 4.",
                          "下から入手するか、「はじめに」の手順 4 でダウンロードかコピーをしてください。")
            color: theme.secondary
            font.pixelSize: theme.body
        }
    }

    Grid14 {
        objectName: "gamesGrid"
        visible: app.games.length > 0
        flickable: playPage.flickable
        cards: app.games
        cardSource: "GameCard.qml"
        role: "game"
    }

    Text {
        objectName: "missingHeading"
        visible: playPage.missing.length > 0
        topPadding: 6
        text: views.t("Not installed yet", "まだ入っていないゲーム")
        font.pixelSize: theme.title3
        font.weight: Font.DemiBold
        color: theme.primary
    }
    Grid14 {
        objectName: "titlesGrid"
        visible: playPage.missing.length > 0
        flickable: playPage.flickable
        cards: playPage.missing
        cardSource: "TitleCard.qml"
        role: "title"
    }
}
