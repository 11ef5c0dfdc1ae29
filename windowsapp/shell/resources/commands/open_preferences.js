document.querySelector('[data-modal-open="preferences-modal"]')?.click();
