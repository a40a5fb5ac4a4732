/*
 * Builds the catalog of known titles once, as six entries in a fixed order, and looks a title up
 * by its id. Fields an entry leaves unset keep the struct's defaults, so only Elite Dangerous
 * opens its own launcher and only No Man's Sky is installed through Windows Steam.
 */
#include "app/core/language.h"
#include "app/core/title.h"

namespace kestrova {

const QList<Title>& Title::all() {
  // Summaries are picked in the interface language once, when the catalog is first used.
  static const QList<Title> catalog = [] {
    QList<Title> titles;

    Title steamVR;
    // The same text as Title::steamVR.
    steamVR.id = "250820";
    steamVR.name = "SteamVR";
    steamVR.bytes = 5820607244;
    steamVR.free = true;
    steamVR.summary = T("Needed for every game. Free.", "どのゲームにも必要です。無料。");
    steamVR.works = true;
    titles.append(steamVR);

    // Gets no exe hint, so the scan has no file name to look for.
    Title alyx;
    alyx.id = "546560";
    alyx.name = "Half-Life: Alyx";
    alyx.bytes = 73476413180;
    alyx.summary = T(
        "Plays in the headset, levels and saves included. 60 fps with the 3K preset on an M1 Max.",
        "ヘッドセットでプレイ済み（ステージの切り替えとセーブも）。M1 Max で 3K 設定 60 fps。");
    alyx.works = true;
    titles.append(alyx);

    Title lab;
    lab.id = "450390";
    lab.name = "The Lab";
    lab.bytes = 16625763869;
    lab.free = true;
    lab.exe = "TheLab.exe";
    lab.summary = T("Runs (title scene about 55 fps); not played through yet. Free.",
                    "動作（タイトル場面 約 55 fps）。通しのプレイはまだ。無料。");
    titles.append(lab);

    Title earth;
    earth.id = "348250";
    earth.name = "Google Earth VR";
    earth.bytes = 2996347031;
    earth.free = true;
    earth.exe = "Earth.exe";
    earth.summary = T("Runs (terrain and labels, about 57 fps); not played through yet. Free.",
                      "動作（地形とラベル、約 57 fps）。通しのプレイはまだ。無料。");
    titles.append(earth);

    Title elite;
    elite.id = "359320";
    elite.name = "Elite Dangerous";
    elite.bytes = 58055995280;
    elite.exe = "EDLaunch.exe";
    elite.summary = T(
        "Flies on the Mac's screen (about 60 fps in game on an M1 Max) or in the headset (30-35 "
        "fps); keyboard, mouse and a DualSense. It opens its own launcher: sign in and press PLAY "
        "there.",
        "Mac の画面（M1 Max のゲーム中で約 60 fps）でもヘッドセット（30〜35 fps）でも飛べます。"
        "キーボード・マウス・DualSense。専用のランチャーが開くので、そこでサインインして PLAY "
        "を押します。");
    elite.flat = true;
    // A flat start passes "/steam" after the program's path, and a headset start passes "/steam
    // /vr", because args always come first and vrArgs follow them only when not flat.
    elite.args = {"/steam"};
    elite.vrArgs = {"/vr"};
    elite.captureProxy = "Products/elite-dangerous-odyssey-64/Openvr/win64/openvr_api.dll";
    elite.launcher = true;
    // exe names the launcher program the scan looks for, while gameExe names the game program that
    // runtime logs and command lines show.
    elite.gameExe = "EliteDangerous64.exe";
    titles.append(elite);

    Title nms;
    nms.id = "275850";
    nms.name = "No Man's Sky";
    nms.bytes = 33471534235;
    nms.exe = "NMS.exe";
    nms.summary = T(
        "Played on the Mac's screen (the planet's terrain drawn). In the headset, picture and "
        "sound checked with both the Vision Pro's Kestrova app and the QUOR app (hand input "
        "through QUOR too); 25-40 fps so far. Started by your own Windows Steam, which you sign "
        "in to yourself.",
        "Mac の画面で遊べました（惑星の地形まで描画）。ヘッドセットは Vision Pro の Kestrova "
        "アプリと QUOR アプリの両方で映像と音を確認（QUOR では手の入力も）。今のところ 25〜40 "
        "fps。あなた自身がサインインした Windows 版 Steam から起動します。");
    nms.flat = true;
    nms.gameExe = "NMS.exe";
    // Makes source() return Source::windowsSteam; every other entry reports steamcmd.
    nms.windowsSteam = true;
    titles.append(nms);

    return titles;
  }();
  return catalog;
}

std::optional<Title> Title::named(const QString& id) {
  // A linear scan over the catalog. The ids here are all distinct, so the first match is the only
  // one, and an unknown or empty id gives nullopt.
  for (const Title& title : all()) {
    if (title.id == id) return title;
  }
  return std::nullopt;
}

}  // namespace kestrova
