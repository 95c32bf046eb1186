// The transfer station panel.
// Until the view arrives the object is empty, its region stays empty and the shell skips it.
window.App.transfer = window.App.transfer || {};
