// Asks the offline page (offline.html), when it is the page shown, to try
// the site again now, as its Retry button does; nothing while it is already
// asking (the button is disabled then) or on any other page.
(function () {
  var retry = document.getElementById("morvia-offline") && document.getElementById("morvia-offline-retry");
  if (retry && !retry.disabled) retry.click();
})();
