fetch("/api/logout", { method: "POST", credentials: "same-origin" }).catch(() => null).then(() => window.location.assign("/login"));
