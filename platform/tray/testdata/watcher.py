#!/usr/bin/python3
"""A status notifier watcher and host for tests, written with python3-dbus from the protocol:
it owns org.kde.StatusNotifierWatcher on the session bus, records each item that registers,
reads the item's properties as a panel would, and prints one line per finding:

  ready
  registered <service> <sender>
  item id=<Id> title=<Title> menu=<Menu> is-menu=<ItemIsMenu> pixmaps=<w>x<h>,... first=<hex of one pixel>
"""
import dbus
import dbus.service
import dbus.mainloop.glib
from gi.repository import GLib

IFACE = "org.kde.StatusNotifierWatcher"


def say(line):
    print(line, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

    @dbus.service.method(IFACE, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        name = sender if service.startswith("/") else service
        self.items.append(name)
        say("registered %s %s" % (service, sender))
        GLib.idle_add(self.inspect, name)

    @dbus.service.method(IFACE, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(IFACE, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    def inspect(self, name):
        obj = self.bus.get_object(name, "/StatusNotifierItem")
        props = obj.GetAll("org.kde.StatusNotifierItem", dbus_interface="org.freedesktop.DBus.Properties")
        sizes = ",".join("%dx%d" % (int(w), int(h)) for (w, h, _) in props["IconPixmap"])
        first = ""
        for (w, h, data) in props["IconPixmap"]:
            if int(w) * int(h) * 4 != len(data):
                say("bad pixmap %dx%d with %d bytes" % (int(w), int(h), len(data)))
            if int(w) == 16:
                # The centre pixel: A, R, G, B.
                i = (8 * 16 + 8) * 4
                first = "".join("%02x" % int(b) for b in data[i:i + 4])
        say("item id=%s title=%s menu=%s is-menu=%s pixmaps=%s first=%s" % (
            props["Id"], props["Title"], props["Menu"], bool(props["ItemIsMenu"]), sizes, first))
        return False


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Watcher(bus)
    bus.request_name(IFACE)
    say("ready")
    GLib.MainLoop().run()


if __name__ == "__main__":
    main()
