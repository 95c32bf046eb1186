// The live monitor and the mini view.
// Until they arrive both objects are empty, the mini region stays empty and the shell skips them.
window.App.monitor = window.App.monitor || {};
window.App.mini = window.App.mini || {};
