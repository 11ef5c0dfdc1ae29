window.location.reload();
