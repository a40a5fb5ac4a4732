import QtQuick

// Adaptive columns at least 240 points wide, 14 points apart both ways, cards centred in their
// rows. Each entry of `cards` becomes a card made from `cardSource`, with the entry as its
// property `role`. A card is made once its cell comes within a screen of what `flickable`
// shows, and then kept: a long list costs nothing until it is scrolled to.
Grid {
    id: grid
    property Flickable flickable
    property var cards: []
    property url cardSource
    property string role
    readonly property int cellWidth: Math.floor((width - (columns - 1) * 14) / columns)
    width: parent ? parent.width : 500
    columns: Math.max(1, Math.floor((width + 14) / (240 + 14)))
    columnSpacing: 14
    rowSpacing: 14
    verticalItemAlignment: Grid.AlignVCenter

    Repeater {
        model: grid.cards
        delegate: Item {
            id: cell
            required property var modelData
            required property int index
            readonly property bool near: {
                const view = grid.flickable
                if (!view) return true
                // Until the grid has placed it, a cell below the first row sits at the top.
                if (index >= grid.columns && cell.y === 0) return false
                // Read for their notifications: the cell moves when anything above it does.
                grid.y; cell.y
                const top = view.contentY
                const y = cell.mapToItem(view.contentItem, 0, 0).y
                return y < top + 2 * view.height && y + 150 > top - view.height
            }
            width: grid.cellWidth
            height: card.item ? card.item.height : 150
            onNearChanged: card.make()
            Component.onCompleted: card.make()
            Loader {
                id: card
                width: parent.width
                function make() {
                    if (!cell.near || source.toString() !== "") return
                    const properties = {}
                    properties[grid.role] = cell.modelData
                    setSource(grid.cardSource, properties)
                }
            }
        }
    }
}
