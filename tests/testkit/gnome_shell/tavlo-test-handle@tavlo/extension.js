/* exported init */
// The test kit's handle on a headless GNOME Shell 43, installed by the kit as a system extension of the
// test's own data folder and enabled in its private dconf:
// - Eval on the shell's own bus connection (path /org/tavlo/TestShell), as org.gnome.Shell.Eval does in
//   unsafe mode, without turning the shell unsafe (its top-bar icon and notification would change the
//   picture the tests look at). Tests use it to press the screen-sharing indicator's "Stop" and to look
//   at the top bar.
// - A shell on a display inhibits remote access (mutter then closes every remote-desktop and screen-cast
//   session and refuses new ones) while its session mode forbids screencasts: the lock screen and the
//   idle shield. A headless shell leaves that out (it serves headless remote logins); this puts it back,
//   so the tests see what a user's desktop does.
const {Gio} = imports.gi;
const Main = imports.ui.main;

const handleXml = `<node>
  <interface name="org.tavlo.TestShell">
    <method name="Eval">
      <arg type="s" direction="in" name="script"/>
      <arg type="b" direction="out" name="success"/>
      <arg type="s" direction="out" name="result"/>
    </method>
  </interface>
</node>`;

class TestHandle {
    enable() {
        this._object = Gio.DBusExportedObject.wrapJSObject(handleXml, this);
        this._object.export(Gio.DBus.session, '/org/tavlo/TestShell');
        this._controller = global.backend.get_remote_access_controller();
        this._inhibited = false;
        this._modeChanged = Main.sessionMode.connect('updated', () => this._syncRemoteAccess());
        this._syncRemoteAccess();
    }

    disable() {
        Main.sessionMode.disconnect(this._modeChanged);
        if (this._inhibited)
            this._controller.uninhibit_remote_access();
        this._inhibited = false;
        this._object.unexport();
        this._object = null;
    }

    Eval(script) {
        try {
            // Direct eval: the script sees this module's Main, Gio and global.
            const value = eval(script);
            return [true, value === undefined ? '' : JSON.stringify(value)];
        } catch (e) {
            return [false, `${e}`];
        }
    }

    _syncRemoteAccess() {
        if (!this._controller)
            return;
        const inhibit = !Main.sessionMode.allowScreencast;
        if (inhibit === this._inhibited)
            return;
        this._inhibited = inhibit;
        if (inhibit)
            this._controller.inhibit_remote_access();
        else
            this._controller.uninhibit_remote_access();
    }
}

function init() {
    return new TestHandle();
}
