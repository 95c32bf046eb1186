// The ports view.
// Until the view arrives the object is empty, its region stays empty and the shell skips it.
window.App.ports = window.App.ports || {};
