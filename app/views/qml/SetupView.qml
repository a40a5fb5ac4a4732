import QtQuick
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

// Get started: five numbered cards that check themselves, then the ready banner.
PageView {
    id: setup
    objectName: "setupView"
    title: views.t("Get started", "はじめに")
    subtitle: views.t("Kestrova plays Windows SteamVR games such as Half-Life: Alyx on this Mac and streams them to your headset. These steps set it up once; each one checks itself.",
                      "Kestrova は Half-Life: Alyx などの Windows 版 SteamVR ゲームをこの Mac で動かし、ヘッドセットへ送ります。最初に一度だけ、上から順に準備します。各項目は自動で確認されます。")
    readonly property bool busy: app.job != null
    readonly property bool playing: app.play != null && app.play.running

    Card {
        objectName: "macCard"
        number: 1
        title: views.t("This Mac", "この Mac")
        done: app.appleSilicon && app.macOSOK && app.rosetta === true
        Check {
            ok: app.appleSilicon
            text: views.t("Apple silicon (M1 or later)", "Apple silicon（M1 以降）")
        }
        Check {
            ok: app.macOSOK
            text: views.t("macOS 14.2 or later", "macOS 14.2 以降")
            note: app.macOSOK ? "" : views.t("Update macOS in System Settings.", "システム設定から macOS を更新してください。")
        }
        Check {
            objectName: "rosettaRow"
            ok: app.rosetta
            text: "Rosetta 2"
            note: views.t("Runs the games' Windows (x86) code. Installed by macOS itself; it asks for your password.",
                          "ゲームの Windows（x86）コードを動かします。macOS 自身がインストールし、パスワードを聞かれます。")
            Button {
                objectName: "installRosetta"
                visible: app.rosetta === false
                enabled: !setup.busy
                text: views.t("Install Rosetta 2", "Rosetta 2 をインストール")
                onClicked: app.installRosetta()
            }
        }
    }

    Card {
        objectName: "steamCard"
        number: 2
        title: "Steam for Mac"
        done: app.steamInstalled && app.steamRunning
        Check {
            ok: app.steamInstalled
            text: views.t("Installed", "インストール済み")
            note: views.t("The games use the Steam you sign in to on this Mac, with your own account.",
                          "ゲームはこの Mac でサインインした Steam（あなたのアカウント）を使います。")
            Button {
                objectName: "getSteam"
                visible: !app.steamInstalled
                text: views.t("Get Steam", "Steam を入手")
                onClicked: views.getSteam()
            }
        }
        Check {
            ok: app.steamRunning
            text: views.t("Running and signed in", "起動してサインイン済み")
            note: app.steamRunning ? "" : views.t("Open Steam and sign in with the account that owns your games. Keep it open while you play.",
                                                    "Steam を開き、ゲームを持っているアカウントでサインインしてください。プレイ中は開いたままにします。")
            Button {
                objectName: "openSteam"
                visible: app.steamInstalled && !app.steamRunning
                text: views.t("Open Steam", "Steam を開く")
                onClicked: views.openSteam()
            }
        }
    }

    Card {
        objectName: "driveCard"
        number: 3
        title: views.t("Where the games go", "ゲームの置き場所")
        done: app.freeBytes != null
        RowLayout {
            width: parent.width
            Column {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    width: parent.width
                    text: app.drive
                    font.family: "monospace"
                    font.pixelSize: theme.body
                    elide: Text.ElideMiddle
                    color: theme.primary
                }
                Text {
                    objectName: "freeText"
                    text: app.freeBytes != null ? views.tf("%@ free", "空き %@", [views.gigabytes(app.freeBytes)]) : ""
                    font.pixelSize: theme.callout
                    color: theme.secondary
                }
            }
            Button {
                objectName: "changeDrive"
                enabled: !setup.busy && !setup.playing
                text: views.t("Change…", "変更…")
                onClicked: drivePanel.open()
            }
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: views.t("Half-Life: Alyx takes about 74 GB and SteamVR about 6 GB. An external SSD works too.",
                          "Half-Life: Alyx は約 74 GB、SteamVR は約 6 GB 使います。外付け SSD でも動きます。")
            font.pixelSize: theme.callout
            color: theme.secondary
        }
    }

    Card {
        objectName: "gamesCard"
        number: 4
        title: views.t("SteamVR and games (Windows versions)", "SteamVR とゲーム（Windows 版）")
        done: app.steamVR && app.gamesInstalled
        Column {
            width: parent.width
            spacing: 8
            Repeater {
                model: views.catalog(app.installedIDs, app.wanted)
                delegate: RowLayout {
                    required property var modelData
                    width: parent.width
                    spacing: 10
                    Item {
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                        Symbol {
                            anchors.centerIn: parent
                            visible: modelData.installed || modelData.windowsSteam
                            name: modelData.installed ? "checkmark.circle.fill" : "circle.dashed"
                            color: modelData.installed ? theme.green : theme.secondary
                            size: 15
                        }
                        CheckBox {
                            objectName: "want-" + modelData.id
                            anchors.centerIn: parent
                            visible: !modelData.installed && !modelData.windowsSteam
                            padding: 0
                            checked: modelData.ticked
                            enabled: !modelData.steamVR
                            onToggled: app.setWantedID(modelData.id, checked)
                        }
                    }
                    Column {
                        Layout.fillWidth: true
                        spacing: 1
                        Row {
                            spacing: 6
                            Text {
                                text: modelData.name
                                font.pixelSize: theme.body
                                font.weight: Font.Medium
                                color: theme.primary
                            }
                            Chip {
                                visible: modelData.free
                                text: views.t("Free", "無料")
                                tint: theme.blue
                            }
                        }
                        Text {
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: modelData.summary
                            font.pixelSize: theme.caption
                            color: theme.secondary
                        }
                        Text {
                            visible: modelData.windowsSteam && !modelData.installed
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: views.t("Install it in your Windows Steam (on QZRuntime), signed in to by you; it is not downloaded here.",
                                          "あなたがサインインした Windows 版 Steam（QZRuntime 上）でインストールします。ここではダウンロードしません。")
                            font.pixelSize: theme.caption
                            color: theme.orange
                        }
                    }
                    Text {
                        text: modelData.installed
                              ? (modelData.windowsSteam ? views.t("In Windows Steam", "Windows 版 Steam に導入済み")
                                                        : views.t("Installed", "インストール済み"))
                              : modelData.size
                        font.pixelSize: theme.callout
                        color: theme.secondary
                    }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
        Text {
            text: views.t("Download with your Steam account", "Steam アカウントでダウンロード")
            font.pixelSize: theme.body
            font.weight: Font.DemiBold
            color: theme.primary
        }
        RowLayout {
            width: parent.width
            TextField {
                objectName: "account"
                Layout.fillWidth: true
                Layout.maximumWidth: 300
                placeholderText: views.t("Steam account name (not the e-mail)", "Steam のアカウント名（メールアドレスではなく）")
                text: app.account
                onTextEdited: app.account = text
            }
            Button {
                objectName: "download"
                highlighted: true
                enabled: views.downloadEnabled(setup.busy, app.account, app.wanted, app.installedIDs)
                text: views.t("Download", "ダウンロード")
                onClicked: app.download()
            }
            Item { Layout.fillWidth: true }
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: views.t("Valve's steamcmd downloads them. It asks for your Steam password and Steam Guard code once, in the window that opens; it remembers the sign-in itself. Kestrova keeps neither.",
                          "Valve の steamcmd がダウンロードします。最初の一回だけ、開くウィンドウで Steam のパスワードと Steam Guard コードを聞かれます（サインインは steamcmd 自身が覚えます）。Kestrova はどちらも保存しません。")
            font.pixelSize: theme.callout
            color: theme.secondary
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
        RowLayout {
            width: parent.width
            Column {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    text: views.t("Or copy them from a Steam library you have", "または手元の Steam ライブラリからコピー")
                    font.pixelSize: theme.body
                    font.weight: Font.DemiBold
                    color: theme.primary
                }
                Text {
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: views.t("A Windows PC's game drive, a CrossOver or Whisky bottle: no download. On the same disk the copy takes no extra space.",
                                  "Windows PC のゲーム用ドライブ、CrossOver や Whisky のボトルなど。ダウンロードは不要で、同じディスクなら容量も増えません。")
                    font.pixelSize: theme.callout
                    color: theme.secondary
                }
            }
            Button {
                objectName: "chooseImport"
                Layout.alignment: Qt.AlignTop
                enabled: !setup.busy
                text: views.t("Choose a folder…", "フォルダを選ぶ…")
                onClicked: importPanel.open()
            }
        }
    }

    Card {
        objectName: "runtimeCard"
        number: 5
        title: views.t("Windows runtime files", "Windows のランタイムファイル")
        done: app.redistCount > 0
        Check {
            ok: app.redistCount > 0
            text: app.redistCount < 1 ? views.t("Not gathered yet", "まだ集めていません")
                                      : views.tf("%@ files ready", "%@ 個のファイルを用意済み", [String(app.redistCount)])
            note: views.t("Microsoft's runtime DLLs the games need, taken from the installers SteamVR and the games bring with them. Done by itself after a download or copy.",
                          "ゲームが必要とする Microsoft のランタイム DLL です。SteamVR やゲームに付いてくるインストーラーから取り出します。ダウンロードやコピーの後に自動で行います。")
            Button {
                objectName: "gather"
                enabled: !setup.busy && app.steamVR
                text: app.redistCount < 1 ? views.t("Gather", "集める") : views.t("Gather again", "集め直す")
                onClicked: app.collect()
            }
        }
    }

    Rectangle {
        objectName: "readyBanner"
        visible: app.ready
        width: parent.width
        implicitHeight: readyRow.implicitHeight + 32
        radius: 14
        color: Qt.rgba(0.18, 0.62, 0.29, 0.08)
        RowLayout {
            id: readyRow
            x: 16
            width: parent.width - 32
            anchors.verticalCenter: parent.verticalCenter
            Symbol { name: "checkmark.seal.fill"; color: theme.green; size: theme.title2 }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: views.t("Ready. Choose your headset, then play.", "準備ができました。ヘッドセットを選んで、プレイしましょう。")
                font.pixelSize: theme.headline
                font.bold: true
                color: theme.primary
            }
            Button {
                text: views.t("Headset", "ヘッドセット")
                onClicked: app.page = views.pages.indexOf("headset")
            }
            Button {
                text: views.t("Play", "プレイ")
                highlighted: true
                onClicked: app.page = views.pages.indexOf("play")
            }
        }
    }

    FolderDialog {
        id: drivePanel
        title: views.t("Where SteamVR and the games go (they take tens of gigabytes; an external SSD is fine)",
                       "SteamVR とゲームを置く場所（数十 GB 使います。外付け SSD でも構いません）")
        acceptLabel: views.t("Use this folder", "このフォルダを使う")
        onAccepted: views.useDrive(selectedFolder)
    }
    FolderDialog {
        id: importPanel
        title: views.t("A Steam library with the Windows versions: the folder that holds “steamapps” (from a Windows PC's drive, a CrossOver or Whisky bottle, …)",
                       "Windows 版の入った Steam ライブラリ：「steamapps」のあるフォルダ（Windows PC のドライブ、CrossOver や Whisky のボトルなど）")
        acceptLabel: views.t("Look here", "ここを見る")
        onAccepted: views.lookForImport(selectedFolder)
    }
}
