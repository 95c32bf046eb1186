// Helper of the file and transfer views; it arrives with those views. Loaded in its fixed place
// so the page keeps its script order.
