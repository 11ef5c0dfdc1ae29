document.querySelector('[data-open-chat-launcher]')?.click();
