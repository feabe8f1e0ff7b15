/*
 * Checks a list box that pairs each entry with a device, first through its control interface and
 * then with simulated mouse and key events. The control works by row, with -1 for no selection,
 * and the tests read the selection back through it after the user's actions as well.
 */
#include "qt/qt_list_box.h"

#include <QTest>

#include "bus_fixture.h"
#include "usbsim/devices/dfu_device.h"

namespace {

class QtListBoxTest : public BusTest {};

TEST_F(QtListBoxTest, KeepsEntriesInOrderWithTheirDevices)
{
    bus().plug(std::make_shared<usbsim::DfuDevice>(), 1, {1});
    bus().plug(std::make_shared<usbsim::DfuDevice>(), 1, {2});
    const Listing devices;
    ASSERT_EQ(2, devices.size());
    QtListBox widget;
    DeviceListControl& list = widget.Control();
    EXPECT_EQ(-1, list.selected());
    // Equal labels, added against the listing order, show that a row finds its device by position
    // and not by its text.
    list.add("same", devices[1]);
    list.add("same", devices[0]);
    list.add("Alpha", nullptr);

    EXPECT_EQ(3, list.count());
    EXPECT_EQ(devices[1], list.device_at(0));
    EXPECT_EQ(devices[0], list.device_at(1));
    EXPECT_EQ(nullptr, list.device_at(2));
    // Rows outside 0 to 2 give nullptr, the same answer as an entry added without a device.
    EXPECT_EQ(nullptr, list.device_at(3));
    EXPECT_EQ(nullptr, list.device_at(-1));
    EXPECT_EQ(QStringLiteral("Alpha"), widget.item(2)->text()); // not sorted
    list.select(1);
    EXPECT_EQ(1, list.selected());
    list.select(7); // names no entry: clears the selection
    EXPECT_EQ(-1, list.selected());

    // Selected first, so that reset() has a selection to clear.
    list.select(2);
    list.reset();
    EXPECT_EQ(0, list.count());
    EXPECT_EQ(-1, list.selected());
}

// As in a Windows single-selection list box, the user moves the selection but never clears
// it: "Update Firmware" would stay on with nothing to update.
TEST_F(QtListBoxTest, UserCanMoveButNotClearTheSelection)
{
    QtListBox widget;
    DeviceListControl& list = widget.Control();
    for (const char* label : {"one", "two", "three"})
        list.add(label, nullptr);
    // Tall enough to leave empty space under three rows for the click below the last entry.
    widget.resize(200, 200);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    list.select(1);
    const auto centre = [&](int row) { return widget.visualItemRect(widget.item(row)).center(); };

    QTest::mouseClick(widget.viewport(), Qt::LeftButton, Qt::ControlModifier, centre(1));
    EXPECT_EQ(1, list.selected()) << "Ctrl+click on the selected entry";
    QTest::keyClick(&widget, Qt::Key_Space, Qt::ControlModifier);
    EXPECT_EQ(1, list.selected()) << "Ctrl+Space";
    QTest::mouseClick(widget.viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(centre(2).x(), widget.viewport()->height() - 2));
    EXPECT_EQ(1, list.selected()) << "click below the last entry";
    QTest::keyClick(&widget, Qt::Key_Down, Qt::ControlModifier);
    // Ctrl+Down may move the selection or leave it; it must not end with none, or with more than
    // one.
    EXPECT_NE(-1, list.selected()) << "Ctrl+Down";
    EXPECT_EQ(1, widget.selectedItems().size());

    // This click makes the row known again whatever Ctrl+Down did, so a plain Down from row 0 must
    // give 1.
    QTest::mouseClick(widget.viewport(), Qt::LeftButton, Qt::ControlModifier, centre(0));
    EXPECT_EQ(0, list.selected()) << "Ctrl+click on another entry moves the selection";
    QTest::keyClick(&widget, Qt::Key_Down);
    EXPECT_EQ(1, list.selected());
}

} // namespace
