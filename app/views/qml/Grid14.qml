import QtQuick

// Adaptive columns at least 240 points wide, 14 points apart both ways.
Grid {
    id: grid
    readonly property int cellWidth: Math.floor((width - (columns - 1) * 14) / columns)
    width: parent ? parent.width : 500
    columns: Math.max(1, Math.floor((width + 14) / (240 + 14)))
    columnSpacing: 14
    rowSpacing: 14
}
