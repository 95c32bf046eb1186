// The approvals bar and panel.
// Until the view arrives the object is empty, its region stays empty and the shell skips it.
window.App.approvals = window.App.approvals || {};
