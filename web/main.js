import { invoke } from '/vendor/core.js';
import { getCurrentWindow } from '/vendor/window.js';
import { getVersion } from '/vendor/app.js';

const $ = (id) => document.getElementById(id);

function show(id, text) {
    $(id).textContent = text;
}

function showFolder(config) {
    show('folder', config && config.client_install_path ? `Install folder: ${config.client_install_path}` : '');
}

$('close').addEventListener('click', () => getCurrentWindow().close());
$('choose').addEventListener('click', async () => {
    try {
        const folder = await invoke('choose_install_folder');
        if (folder !== null) show('folder', `Install folder: ${folder}`);
    } catch (e) {
        show('status', e);
    }
});
$('open-folder').addEventListener('click', () => invoke('open_install_folder').catch((e) => show('status', e)));
$('website').addEventListener('click', () => invoke('open_link', { link: 'website' }).catch((e) => show('status', e)));

getVersion().then((v) => show('version', `v${v}`)).catch(() => {});
invoke('ensure_install_path')
    .then((config) => {
        showFolder(config);
        show('status', 'Ready.');
    })
    .catch((e) => show('status', e));
