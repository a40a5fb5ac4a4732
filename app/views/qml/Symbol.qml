import QtQuick

// A symbol image by its symbol name, drawn as a glyph of the system font.
Text {
    property string name
    property real size: 13
    font.pixelSize: size
    text: {
        switch (name) {
        case "checkmark": return "✓"
        case "checkmark.circle.fill": return "✔"
        case "checkmark.seal.fill": return "✔"
        case "checkmark.seal": return "✓"
        case "xmark.circle.fill": return "✖"
        case "circle": return "○"
        case "circle.dashed": return "◌"
        case "checklist": return "☑"
        case "play.circle": return "▷"
        case "play.fill": return "▶"
        case "visionpro": return "◎"
        case "visionpro.fill": return "◉"
        case "questionmark.circle": return "?"
        case "gamecontroller.fill": return "♦"
        case "desktopcomputer": return "▭"
        case "arrow.down.circle": return "⇩"
        case "exclamationmark.triangle": return "⚠"
        case "exclamationmark.triangle.fill": return "⚠"
        case "terminal": return "›_"
        case "person.badge.key": return "⚿"
        case "person.2.wave.2": return "☺"
        case "macwindow": return "▢"
        case "keyboard": return "⌨"
        case "wifi.exclamationmark": return "≋"
        case "puzzlepiece.extension": return "✚"
        case "paperplane": return "➤"
        case "stop.fill": return "■"
        case "iphone": return "▯"
        default: return "•"
        }
    }
}
