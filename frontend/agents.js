// The agents page.
// Until the view arrives the object is empty, its region stays empty and the shell skips it.
window.App.agents = window.App.agents || {};
