// The file browser, editors and previews.
// Until the view arrives the object is empty, its region stays empty and the shell skips it.
window.App.files = window.App.files || {};
