// Logs in through the proxy the way a player does: opens the game's login
// page through it, submits the hashed-login form and prints where the browser
// landed and what it shows, then how an own page that fails looks.
// Usage: node login.mjs <proxy url> <chromium path>
import { chromium } from 'playwright-core';

const [proxyUrl, executablePath] = process.argv.slice(2);
const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
const browser = await chromium.launch({ executablePath, args, timeout: 60000 });
try {
  const page = await browser.newPage();
  page.setDefaultTimeout(30000);
  await page.goto(`${proxyUrl}/login.php`);
  await page.fill('input[name=loginname]', 'Hero');
  await Promise.all([page.waitForURL('**/main.php'), page.click('input[type=submit]')]);
  const cookies = await page.context().cookies();
  console.log(`URL ${page.url()}`);
  console.log(`COOKIES ${cookies.map((c) => c.name).join(',')}`);
  console.log(`TEXT ${(await page.innerText('body')).replace(/\s+/g, ' ')}`);
  // An own page that fails, for a log name far wider than the window: the
  // error page must fit the window.
  const failed = await page.goto(`${proxyUrl}/custom-logs?which=${'Nobody'.repeat(80)}-99`);
  const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  const shown = (await page.innerText('body')).slice(0, 60);
  console.log(`ERROR_PAGE ${failed.status()} ${fits ? 'fits' : 'overflows'} ${shown}`);
} finally {
  await browser.close();
}
