// Page script of the demo community site.
document.documentElement.classList.add("js");
