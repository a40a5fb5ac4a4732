import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Which games to copy from a Steam library that already holds their Windows versions.
Item {
    id: sheet
    objectName: "importSheetView"
    signal closeRequested()
    // The ids ticked for copying; the catalog's own games not yet here start ticked.
    property var chosen: views.importPreselection(app.importChoice, app.installedIDs)
    readonly property var choice: app.importChoice
    implicitWidth: 560
    implicitHeight: column.implicitHeight + 44

    function toggle(id, on) {
        const next = chosen.filter(x => x !== id)
        if (on) next.push(id)
        chosen = next
    }

    Column {
        id: column
        visible: sheet.choice != null
        x: 22
        y: 22
        width: 560 - 44
        spacing: 14
        Text {
            text: views.t("Copy into Kestrova", "Kestrova へコピー")
            font.pixelSize: theme.title2
            font.weight: Font.DemiBold
            color: theme.primary
        }
        Text {
            width: parent.width
            text: sheet.choice != null ? sheet.choice.library : ""
            font.family: "monospace"
            font.pixelSize: theme.callout
            color: theme.secondary
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 2
            elide: Text.ElideRight
        }
        ListView {
            width: parent.width
            height: Math.max(220, Math.min(contentHeight, 360))
            clip: true
            model: sheet.choice != null ? sheet.choice.apps : []
            delegate: CheckBox {
                id: box
                required property var modelData
                objectName: "import-" + modelData.id
                width: ListView.view.width
                readonly property bool installed: app.installedIDs.indexOf(modelData.id) >= 0
                enabled: !installed
                checked: sheet.chosen.indexOf(modelData.id) >= 0
                onToggled: sheet.toggle(modelData.id, checked)
                contentItem: RowLayout {
                    Item { Layout.preferredWidth: box.indicator.width + 4 }
                    Text {
                        text: box.modelData.name !== "" ? box.modelData.name : box.modelData.id
                        font.pixelSize: theme.body
                        color: theme.primary
                    }
                    Chip {
                        visible: box.installed
                        text: views.t("Already here", "入っています")
                        tint: theme.green
                    }
                    Item { Layout.fillWidth: true }
                    Text {
                        text: views.gigabytes(box.modelData.sizeOnDisk)
                        font.pixelSize: theme.body
                        color: theme.secondary
                    }
                }
            }
        }
        RowLayout {
            width: parent.width
            Item { Layout.fillWidth: true }
            Button {
                objectName: "importCancel"
                text: views.t("Cancel", "キャンセル")
                onClicked: { app.dismissImport(); sheet.closeRequested() }
            }
            Button {
                objectName: "importCopy"
                highlighted: true
                enabled: sheet.chosen.length > 0
                text: views.t("Copy", "コピー")
                onClicked: app.importChosen(sheet.chosen)
            }
        }
    }
}
