import QtQuick
import QtQuick.Controls

// The runtime's own Windows Steam: installed, running, and what that means for the games.
Card {
    objectName: "windowsSteamCard"
    title: views.t("Windows Steam (for No Man's Sky)", "Windows 版 Steam（No Man's Sky 用）")
    Check {
        ok: app.windowsSteamInstalled
        text: views.t("Installed on QZRuntime", "QZRuntime に導入済み")
        note: app.windowsSteamInstalled ? ""
              : views.t("Install Windows Steam into its own QZRuntime root first (the repository: scripts/launch_qzrt_windows_steam.sh).",
                        "先に Windows 版 Steam を専用の QZRuntime のルートに入れてください（リポジトリの scripts/launch_qzrt_windows_steam.sh）。")
    }
    Check {
        objectName: "windowsSteamRunningRow"
        visible: app.windowsSteamInstalled
        ok: app.windowsSteamRunning
        text: app.windowsSteamRunning ? views.t("Running", "起動中") : views.t("Not running", "起動していません")
        note: views.t("Sign in in Steam's own window yourself. If “Steam Service Error” shows, choose Cancel yourself. Kestrova never signs in, accepts an agreement or presses a button in Steam for you.",
                      "Steam のウィンドウでご自身でサインインしてください。「Steam Service Error」が出たら、ご自身で Cancel を選びます。Kestrova が代わりにサインインしたり、規約に同意したり、Steam のボタンを押したりすることはありません。")
        Button {
            objectName: "openWindowsSteam"
            visible: !app.windowsSteamRunning
            enabled: app.elsewhereBesidesWindowsSteam.length === 0 && !(app.play != null && app.play.running)
            flat: true
            text: views.t("Open Windows Steam", "Windows 版 Steam を開く")
            onClicked: app.openWindowsSteam()
        }
    }
    Text {
        visible: app.windowsSteamInstalled && app.windowsSteamRunning
        width: parent.width
        wrapMode: Text.Wrap
        text: views.t("While it runs, only the games it starts can be played here; quit it from its own window for the others.",
                      "起動中は、ここで遊べるのはこの Steam から起動するゲームだけです。ほかのゲームは、Steam をそのウィンドウから終了してから。")
        font.pixelSize: theme.callout
        color: theme.secondary
    }
}
